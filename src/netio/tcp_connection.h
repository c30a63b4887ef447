#pragma once
// Inside the netio component: one connection accepted by a TCP listener.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/timer.h"
#include "netio/netio.h"

namespace dororiruvi::netio {

class TcpListener;

// Reads the stream, cuts it into messages by the listener's framing and hands each to the
// listener's subscribers with a way to answer; answers are written in the order they came.
//
// Thread rule: mu_ guards socket_ (every call on it), linger_timer_, the reply queue, the
// written/queued counters, closed_ and released_. buf_, pending_ and reply_fn_ belong to the
// read chain, which has one step in flight at a time. Every operation on the socket, including
// starting the next asynchronous step, happens under mu_: a reply written from a scenario's
// worker and the close of the last unsubscribe take effect at once, also while no io thread is
// free.
//
// A peer that half-closes after its last line (`printf 'b\n' | nc`) still waits for the answers:
// after the end of its stream the connection stays open for writing while any message read from
// it is still held in a scenario (each holds the reply operation), at most kReplyDeadline, and
// closes once the replies queued by then are written.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // How long a half-closed connection waits for its replies, and a reply for a slow peer.
  static constexpr auto kReplyDeadline = std::chrono::seconds(5);

  TcpConnection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<TcpListener>& listener,
                boost::asio::io_context& io, ManualClock* clock);
  void start();
  void close();

 private:
  using error_code = boost::system::error_code;

  void read_next();  // mu_ held
  void on_read(const error_code& ec, std::size_t n);
  // False when the peer broke the line bound and the connection must end.
  bool feed(std::string_view chunk);
  void finish();
  // The peer sent its last byte; wait for the replies still to come.
  void linger();
  // Every message read from this connection is gone: no reply can come any more.
  void on_released();
  Result<void> reply(std::string_view bytes);
  void write_next();  // mu_ held
  void on_write(const error_code& ec, std::size_t n);

  static constexpr std::size_t kReadChunk = 4096;

  std::weak_ptr<TcpListener> listener_;
  boost::asio::io_context& io_;
  std::string from_;
  char separator_;
  bool raw_;
  std::array<char, kReadChunk> buf_{};
  std::string pending_;
  std::shared_ptr<const ReplyFn> reply_fn_;

  std::mutex mu_;
  std::condition_variable written_cv_;
  boost::asio::ip::tcp::socket socket_;
  Timer linger_timer_;
  bool released_ = false;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t front_offset_ = 0;
  std::uint64_t queued_seq_ = 0;
  std::uint64_t written_seq_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::string write_error_;
};

}  // namespace dororiruvi::netio
