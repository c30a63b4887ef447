#pragma once
// Inside the netio component: a TCP listener and the connections it accepted.

#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/timer.h"
#include "netio/listener.h"

namespace dororiruvi::netio {

class TcpConnection;

// Accepts up to Manager::kMaxConnections connections; when the system runs short of
// descriptors, buffers or memory it pauses and tries again instead of going deaf.
//
// Thread rule: mu_ (the listener's) also guards acceptor_ and pause_timer_ (every call on
// them), conns_, full_warned_ and paused_.
class TcpListener : public Listener {
 public:
  TcpListener(boost::asio::io_context& io, std::string address, Framing framing, std::shared_ptr<const LogFn> log,
              ManualClock* clock);

  Result<void> open(const HostPort& hp) override;
  void shut() override;

  const Framing& framing() const { return framing_; }
  void remove(const std::shared_ptr<TcpConnection>& conn);

 private:
  using error_code = boost::system::error_code;

  void accept_next();  // mu_ held
  void on_accept(const error_code& ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  ManualClock* const clock_;
  const Framing framing_;

  boost::asio::ip::tcp::acceptor acceptor_;
  Timer pause_timer_;
  bool paused_ = false;  // since the last transient accept failure; one warning per pause
  std::unordered_set<std::shared_ptr<TcpConnection>> conns_;
  bool full_warned_ = false;
};

}  // namespace dororiruvi::netio
