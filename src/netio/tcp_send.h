#pragma once
// Inside the netio component: one outgoing TCP send.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/timer.h"
#include "netio/netio.h"

namespace dororiruvi::netio {

// Connects, writes all data and, when asked, reads one reply by the framing, each step bounded
// by the time-out. Every step runs on the send's own strand; the deadline timer closes the
// socket, which ends the step in progress.
class TcpSend : public std::enable_shared_from_this<TcpSend> {
 public:
  using Counter = std::shared_ptr<std::atomic<std::size_t>>;

  // `in_flight` was counted up for this send; it is counted down once the send is over.
  TcpSend(boost::asio::io_context& io, ManualClock* clock, Counter in_flight, std::string address, std::string data,
          AwaitReply await_reply, std::chrono::milliseconds timeout, Framing framing, SendDone done);
  ~TcpSend();
  TcpSend(const TcpSend&) = delete;
  TcpSend& operator=(const TcpSend&) = delete;

  void start();
  void cancel();

 private:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  enum class Step { Connect, Write, Read };

  void arm(Step step);
  std::string cause(const error_code& ec) const;
  void resolve();
  void on_resolve(const error_code& ec, tcp::resolver::results_type results);
  void on_connect(const error_code& ec);
  void on_write(const error_code& ec);
  void read_next();
  void on_read(const error_code& ec, std::size_t n);
  void release();
  void finish(SendResult result);

  Counter in_flight_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  Timer timer_;
  const std::string address_;
  const std::string data_;
  const AwaitReply await_reply_;
  const std::chrono::milliseconds timeout_;
  const char separator_;
  const bool raw_;
  SendDone done_;
  Step step_ = Step::Connect;
  bool timed_out_ = false;
  bool finished_ = false;
  std::array<char, 4096> buf_{};
  std::string reply_;
};

}  // namespace dororiruvi::netio
