// The socket manager: the listeners by address, and the sends in flight. Every socket is an Asio
// object on the shared io_context; instead of a strand, a listener or a connection guards its
// socket with a mutex, so that a reply from a scenario's worker and the close of the last
// unsubscribe take effect at once, also while no io thread is free.

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/text.h"
#include "netio/address.h"
#include "netio/netio.h"
#include "netio/tcp_listener.h"
#include "netio/tcp_send.h"
#include "netio/udp_listener.h"

namespace dororiruvi::netio {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Thread rule: mu guards listeners; a listener's own lock is taken after it, never before.
struct Manager::Impl {
  Impl(asio::io_context& io_in, LogFn log_in, ManualClock* clock_in)
      : io(io_in), log(std::make_shared<const LogFn>(std::move(log_in))), clock(clock_in) {}

  asio::io_context& io;
  const std::shared_ptr<const LogFn> log;
  ManualClock* const clock;
  std::mutex mu;
  // By protocol and address as asked for: "TCP:127.0.0.1:9000".
  std::map<std::string, std::shared_ptr<Listener>, std::less<>> listeners;
  const std::shared_ptr<std::atomic<std::size_t>> sends = std::make_shared<std::atomic<std::size_t>>(0);

  void logf(LogLevel level, std::string text) const {
    if (*log) (*log)(level, std::move(text));
  }

  // Subscribes to the listener of the address, opening it (with `make`) for the first subscriber.
  // protocol: "TCP" or "UDP", as the journal names it.
  static Result<CancelFn> listen(const std::shared_ptr<Impl>& impl, std::string_view protocol,
                                 std::string_view address, const std::function<std::shared_ptr<Listener>()>& make,
                                 PacketFn callback) {
    std::string key = std::string(protocol) + ":" + std::string(address);
    const auto taken = [&](const Error& e) {
      return fail(textf("не удалось занять %s-порт %s: %w", protocol, address, e));
    };
    auto hp = split_host_port(address);
    if (!hp) return taken(hp.error());
    std::uint64_t id = 0;
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->listeners.find(key);
      if (it == impl->listeners.end()) {
        auto listener = make();
        if (auto opened = listener->open(*hp); !opened) return taken(opened.error());
        it = impl->listeners.emplace(key, std::move(listener)).first;
        impl->logf(LogLevel::Info, textf("слушаю %s %s", protocol, address));
      }
      // Under the manager's lock, so that the last cancel cannot close the listener in between.
      id = it->second->subscribe(std::move(callback));
    }
    std::weak_ptr<Impl> weak = impl;
    return CancelFn([weak, key = std::move(key), protocol = std::string(protocol), id] {
      const auto alive = weak.lock();
      if (!alive) return;
      std::shared_ptr<Listener> last;
      {
        std::lock_guard lock(alive->mu);
        const auto it = alive->listeners.find(key);
        if (it == alive->listeners.end()) return;
        if (it->second->unsubscribe(id)) {
          last = it->second;
          alive->listeners.erase(it);
        }
      }
      if (!last) return;
      last->shut();
      alive->logf(LogLevel::Info, textf("закрыт %s-порт %s", protocol, last->address()));
    });
  }
};

Manager::Manager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() { close(); }

std::shared_ptr<Manager> Manager::create(asio::io_context& io, LogFn log, ManualClock* clock) {
  return std::shared_ptr<Manager>(new Manager(std::make_shared<Impl>(io, std::move(log), clock)));
}

Result<CancelFn> Manager::listen_tcp(std::string_view address, const Framing& framing, PacketFn callback) {
  const auto make = [&]() -> std::shared_ptr<Listener> {
    return std::make_shared<TcpListener>(impl_->io, std::string(address), framing, impl_->log, impl_->clock);
  };
  return Impl::listen(impl_, "TCP", address, make, std::move(callback));
}

Result<CancelFn> Manager::listen_udp(std::string_view address, PacketFn callback) {
  const auto make = [&]() -> std::shared_ptr<Listener> {
    return std::make_shared<UdpListener>(impl_->io, std::string(address), impl_->log);
  };
  return Impl::listen(impl_, "UDP", address, make, std::move(callback));
}

CancelFn Manager::send_tcp(std::string_view address, std::string data, AwaitReply await_reply,
                           std::chrono::milliseconds timeout, Framing framing, SendDone done) {
  if (impl_->sends->fetch_add(1) >= kMaxSends) {
    impl_->sends->fetch_sub(1);
    asio::post(impl_->io, [done = std::move(done), address = std::string(address)] {
      if (done) {
        done(fail(textf("отправка в %s: слишком много одновременных отправок (%d)", address, kMaxSends)));
      }
    });
    return [] {};
  }
  auto op = std::make_shared<TcpSend>(impl_->io, impl_->clock, impl_->sends, std::string(address), std::move(data),
                                      await_reply, timeout, std::move(framing), std::move(done));
  op->start();
  std::weak_ptr<TcpSend> weak = op;
  return [weak] {
    if (auto o = weak.lock()) o->cancel();
  };
}

Result<void> Manager::send_udp(std::string_view address, std::string_view data) {
  const auto unparsed = [&](const std::string& why) { return fail(textf("адрес %s не разобран: %s", address, why)); };
  auto hp = split_host_port(address);
  if (!hp) return unparsed(hp.error().text());
  if (hp->host.empty()) hp->host = "127.0.0.1";
  auto addr = resolve_one(hp->host);
  if (!addr) return unparsed(addr.error().text());
  const udp::endpoint to(*addr, hp->port);
  udp::socket socket(impl_->io);
  error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) return fail(textf("не удалось открыть UDP-сокет: %s", reason(ec)));
  // Broadcast is allowed on every datagram socket, so a subnet address works whatever the block says.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  set_send_timeout(socket.native_handle(), std::chrono::seconds(3));
  socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  error_code ignored;
  socket.close(ignored);
  if (ec) return fail(textf("отправка UDP на %s: %s", address, reason(ec)));
  return {};
}

void Manager::close() {
  std::map<std::string, std::shared_ptr<Listener>, std::less<>> listeners;
  {
    std::lock_guard lock(impl_->mu);
    listeners.swap(impl_->listeners);
  }
  for (auto& [key, listener] : listeners) listener->shut();
}

}  // namespace dororiruvi::netio
