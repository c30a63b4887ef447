#pragma once
// Inside the netio component: a UDP listener.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "netio/listener.h"

namespace dororiruvi::netio {

// Every datagram is one message; its reply operation sends datagrams back to the sender from
// the listener's own socket.
//
// Thread rule: mu_ (the listener's) also guards socket_ (every call on it). buf_ and sender_
// belong to the receive chain.
class UdpListener : public Listener {
 public:
  UdpListener(boost::asio::io_context& io, std::string address, std::shared_ptr<const LogFn> log);

  Result<void> open(const HostPort& hp) override;
  void shut() override;

 private:
  using error_code = boost::system::error_code;
  using udp = boost::asio::ip::udp;

  void receive_next();  // mu_ held
  void on_receive(const error_code& ec, std::size_t n);
  Result<void> send_to(const udp::endpoint& to, std::string_view bytes);

  udp::socket socket_;
  std::vector<char> buf_;
  udp::endpoint sender_;
};

}  // namespace dororiruvi::netio
