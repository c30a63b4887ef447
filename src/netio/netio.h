#pragma once
// Every TCP and UDP socket that scenarios open. Sockets run on the service's io_context: no thread
// per connection or listener. A listener is shared by every subscriber of its address;
// each received message goes to all of them with a way to answer its sender.
//
// Thread rule: every public operation may be called from any thread. Callbacks handed in run on
// io threads, with no lock of this component held, and must not block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"

namespace boost::asio {
class io_context;
}
namespace dororiruvi {
class ManualClock;
}

namespace dororiruvi::netio {

using dororiruvi::CancelFn;
using dororiruvi::LogLevel;
// Journal lines of the manager (no scenario): Info and Warn. May be called while the manager's
// lock is held, so it must not call back into the manager.
using LogFn = std::function<void(LogLevel level, std::string text)>;
// Sends bytes back to the sender of a message. May be called from any thread, also after the
// connection closed (it then fails).
using ReplyFn = std::function<Result<void>(std::string_view bytes)>;

// How a TCP stream is cut into messages: "line", "delimiter" (first byte of `delimiter`) or
// "raw" (whatever one read returned, up to 4096 bytes). Any other mode behaves as "line".
struct Framing {
  std::string mode = "line";
  std::string delimiter;
  char separator() const;
};

// Removes every trailing separator, CR and LF byte; bytes inside stay.
std::string_view trim_terminators(std::string_view data, char separator);

struct Packet {
  std::string data;  // the subscriber's own copy
  std::string from;  // host:port of the sender
  std::shared_ptr<const ReplyFn> reply;
};
using PacketFn = std::function<void(Packet packet)>;

// Whether a TCP send reads one reply after writing its data.
enum class AwaitReply { No, Yes };

// What a waiting TCP send got back; absent when no reply was asked for.
using SendResult = Result<std::optional<std::string>>;
using SendDone = std::function<void(SendResult result)>;

class Manager {
 public:
  // The longest line (or delimited piece) a peer may send; a longer one closes its connection.
  static constexpr std::size_t kMaxLine = 64 * 1024;
  // Open connections per listener; further peers are turned away.
  static constexpr std::size_t kMaxConnections = 512;
  // Reply bytes waiting for a slow peer, per connection.
  static constexpr std::size_t kMaxPendingReply = 1024 * 1024;
  // TCP sends in flight at once (each holds a socket); more fail at once instead of queueing.
  static constexpr std::size_t kMaxSends = 256;

  // clock: tests only, the clock that the pauses, time-outs and the wait of a half-closed
  // connection for its replies follow instead of the system's; it must outlive the manager.
  static std::shared_ptr<Manager> create(boost::asio::io_context& io, LogFn log, ManualClock* clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Subscribes to a TCP address ("host:port", empty host = every interface). The first
  // subscriber of an address opens the listener and fixes its framing; the cancel operation
  // unsubscribes, and the last one closes the listener and its connections before it returns.
  Result<CancelFn> listen_tcp(std::string_view address, const Framing& framing, PacketFn callback);
  Result<CancelFn> listen_udp(std::string_view address, PacketFn callback);

  // Connects, writes all data and, when asked, reads one reply by the framing, each step bounded
  // by the time-out (zero or less: 3 seconds). `done` runs once on an io thread unless the
  // returned operation cancelled the send first; after cancel it may still run with an error.
  // Beyond kMaxSends sends in flight it fails at once.
  CancelFn send_tcp(std::string_view address, std::string data, AwaitReply await_reply,
                    std::chrono::milliseconds timeout, Framing framing, SendDone done);
  // One datagram from a socket of its own; broadcast addresses are allowed on every send.
  Result<void> send_udp(std::string_view address, std::string_view data);

  // Closes every listener and connection; nothing is logged. Later cancels do nothing.
  void close();

 private:
  struct Impl;
  explicit Manager(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace dororiruvi::netio
