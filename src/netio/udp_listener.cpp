/*
 * Receives datagrams one at a time and delivers each to the current subscribers with a reply
 * function bound to its sender. open() starts the first receive and on_receive() starts the next
 * only after delivery, so buf_ and sender_ do not change while subscribers read them. shut() sets
 * closed_ under mu_, which ends the chain and makes later replies fail.
 */
#include "netio/udp_listener.h"

#include <memory>
#include <utility>

#include "base/text.h"

namespace dororiruvi::netio {
namespace {

constexpr std::size_t kDatagram = 65535;

}  // namespace

namespace asio = boost::asio;

UdpListener::UdpListener(asio::io_context& io, std::string address, std::shared_ptr<const LogFn> log)
    : Listener(std::move(address), std::move(log)), socket_(io), buf_(kDatagram) {}

Result<void> UdpListener::open(const HostPort& hp) {
  DR_TRY_VOID(open_and_bind<udp>(
      socket_, hp, [&](error_code& ec) { socket_.set_option(asio::socket_base::broadcast(true), ec); },
      [](error_code&) {}));
  error_code ec;
  // send_to() holds mu_ while it sends; on a non-blocking socket a full send buffer gives an error
  // instead of stalling every user of the lock.
  socket_.non_blocking(true, ec);
  std::lock_guard lock(mu_);
  receive_next();
  return {};
}

void UdpListener::shut() {
  std::lock_guard lock(mu_);
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

void UdpListener::receive_next() {
  auto self = std::static_pointer_cast<UdpListener>(shared_from_this());
  socket_.async_receive_from(asio::buffer(buf_), sender_,
                             [self](const error_code& ec, std::size_t n) { self->on_receive(ec, n); });
}

void UdpListener::on_receive(const error_code& ec, std::size_t n) {
  Subscribers subs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    subs = subs_;
  }
  if (ec) {
    log(LogLevel::Warn, textf("UDP %s: приём прерван: %v", address(), reason(ec)));
    return;
  }
  // Copied because the next receive overwrites sender_, while a reply may come later.
  const udp::endpoint to = sender_;
  // Weak, so a reply function that someone keeps does not keep the listener alive.
  std::weak_ptr<UdpListener> weak = std::static_pointer_cast<UdpListener>(shared_from_this());
  auto reply = std::make_shared<const ReplyFn>([weak, to](std::string_view bytes) -> Result<void> {
    const auto self = weak.lock();
    if (!self) return fail("сокет закрыт", ErrorKind::Closed);
    return self->send_to(to, bytes);
  });
  // Called without mu_, since a subscriber may answer at once and send_to() takes that lock.
  deliver(subs, std::string_view(buf_.data(), n), endpoint_text(to), reply);
  std::lock_guard lock(mu_);
  if (!closed_) receive_next();
}

Result<void> UdpListener::send_to(const udp::endpoint& to, std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(textf("ответ %s: сокет закрыт", endpoint_text(to)), ErrorKind::Closed);
  error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec) return fail(textf("ответ %s: %s", endpoint_text(to), reason(ec)));
  return {};
}

}  // namespace dororiruvi::netio
