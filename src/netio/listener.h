#pragma once
// Inside the netio component: what a TCP and a UDP listener share. A listener belongs to one
// address and is shared by every subscriber of it; each message read goes to all of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "netio/address.h"
#include "netio/netio.h"

namespace dororiruvi::netio {

// Thread rule: mu_ guards subs_, next_id_ and closed_, and what a derived class names besides;
// the subscriber list is replaced whole on every change, so delivery copies one pointer under
// the lock and calls the subscribers without it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Subscriber {
    std::uint64_t id;
    PacketFn fn;
  };
  using Subscribers = std::shared_ptr<const std::vector<Subscriber>>;

  Listener(std::string address, std::shared_ptr<const LogFn> log);
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the address and starts taking messages.
  virtual Result<void> open(const HostPort& hp) = 0;
  // Closes the socket and everything opened from it; nothing more is delivered.
  virtual void shut() = 0;

  std::uint64_t subscribe(PacketFn fn);
  // True when the last subscriber left; the listener is then closed for new work.
  bool unsubscribe(std::uint64_t id);
  Subscribers subscribers();

  const std::string& address() const { return address_; }
  void log(LogLevel level, std::string text) const;

 protected:
  std::mutex mu_;
  Subscribers subs_ = std::make_shared<const std::vector<Subscriber>>();  // guarded by mu_
  bool closed_ = false;                                                   // guarded by mu_

 private:
  const std::string address_;
  const std::shared_ptr<const LogFn> log_;
  std::uint64_t next_id_ = 0;  // guarded by mu_
};

// Each subscriber gets its own copy of the message; one that throws does not keep it from the
// others.
void deliver(const Listener::Subscribers& subs, std::string_view data, const std::string& from,
             const std::shared_ptr<const ReplyFn>& reply);

// Opens `socket` (an acceptor or a datagram socket of `Protocol`) and binds it to the address.
// An empty host means every interface: dual-stack where the system has IPv6, every IPv4
// interface where it has none. `prepare(ec)` sets the options a bind needs; `bound(ec)` runs
// once the bind succeeded (a TCP listener starts listening there). On failure the socket is
// closed again.
template <class Protocol, class Socket, class Prepare, class Bound>
Result<void> open_and_bind(Socket& socket, const HostPort& hp, Prepare prepare, Bound bound) {
  boost::system::error_code ec;
  for (const bool v6 : {true, false}) {
    if (!hp.host.empty() && !v6) break;
    typename Protocol::endpoint endpoint;
    if (hp.host.empty()) {
      endpoint = typename Protocol::endpoint(v6 ? Protocol::v6() : Protocol::v4(), hp.port);
    } else {
      const auto address = DR_TRY(resolve_one(hp.host));
      endpoint = typename Protocol::endpoint(address, hp.port);
    }
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      if (hp.host.empty() && v6) continue;  // no IPv6 here: every IPv4 interface instead
      break;
    }
    if (endpoint.protocol() == Protocol::v6() && hp.host.empty()) {
      socket.set_option(boost::asio::ip::v6_only(false), ec);
    }
    prepare(ec);
    socket.bind(endpoint, ec);
    if (!ec) bound(ec);
    break;
  }
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return fail(reason(ec));
  }
  return {};
}

}  // namespace dororiruvi::netio
