/*
 * Accepts TCP connections in a chain of asynchronous accepts and keeps the open ones in conns_
 * until remove() or shut() takes them out. open() starts the chain; on_accept() then continues it,
 * leaves it to the pause timer after a passing shortage, or lets it end when the listener is
 * closed or the error is a lasting one. Shared state is read and changed under mu_, while logging
 * and the start and close of connections happen after the lock is released.
 */
#include "netio/tcp_listener.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "netio/tcp_connection.h"

namespace dororiruvi::netio {
namespace {

// How long a listener waits before it tries again after the system ran short of descriptors,
// buffers or memory: long enough not to spin, short enough that clients hardly notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

}  // namespace

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpListener::TcpListener(asio::io_context& io, std::string address, Framing framing, std::shared_ptr<const LogFn> log,
                         ManualClock* clock)
    : Listener(std::move(address), std::move(log)), io_(io), clock_(clock), framing_(std::move(framing)),
      acceptor_(io), pause_timer_(io.get_executor(), clock) {}

Result<void> TcpListener::open(const HostPort& hp) {
  DR_TRY_VOID(open_and_bind<tcp>(
      acceptor_, hp, [&](error_code& ec) { acceptor_.set_option(asio::socket_base::reuse_address(true), ec); },
      [&](error_code& ec) { acceptor_.listen(asio::socket_base::max_listen_connections, ec); }));
  std::lock_guard lock(mu_);
  accept_next();
  return {};
}

void TcpListener::shut() {
  std::unordered_set<std::shared_ptr<TcpConnection>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_timer_.cancel();
    conns.swap(conns_);
  }
  // The set was swapped out under mu_, so the closes run unlocked, and one that leads back into
  // remove() finds the lock free and nothing to erase.
  for (const auto& c : conns) c->close();
}

void TcpListener::remove(const std::shared_ptr<TcpConnection>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  // The warning is armed again only once a place is free, so a full listener warns once and not
  // for each refused client.
  if (conns_.size() < Manager::kMaxConnections) full_warned_ = false;
}

void TcpListener::accept_next() {
  auto self = std::static_pointer_cast<TcpListener>(shared_from_this());
  acceptor_.async_accept(io_, [self](const error_code& ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void TcpListener::on_accept(const error_code& ec, tcp::socket socket) {
  auto self = std::static_pointer_cast<TcpListener>(shared_from_this());
  if (ec) {
    bool was_closed = false;
    bool first_pause = false;
    const bool transient = is_transient_accept_error(ec);
    {
      std::lock_guard lock(mu_);
      was_closed = closed_;
      if (!closed_ && transient) {
        // The listener still holds its port: giving up would leave it deaf for good.
        first_pause = !paused_;
        paused_ = true;
        pause_timer_.start(kAcceptPause, [self] {
          // accept_next() needs mu_, and shut() may have run between the timer firing and this
          // handler, hence the second look at closed_.
          std::lock_guard relock(self->mu_);
          if (!self->closed_) self->accept_next();
        });
      }
    }
    if (was_closed) return;
    if (!transient) {
      log(LogLevel::Warn, textf("TCP %s: приём соединения прерван: %v", address(), reason(ec)));
    } else if (first_pause) {
      log(LogLevel::Warn,
          textf("TCP %s: приём соединений приостановлен (%s), служба повторяет попытки", address(), reason(ec)));
    }
    return;
  }
  std::shared_ptr<TcpConnection> conn;
  std::string refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    paused_ = false;
    if (conns_.size() >= Manager::kMaxConnections) {
      error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      socket.close(ignored);
      // Stays empty after the first refusal, which is how the code below knows to log nothing.
      if (!full_warned_) refused = endpoint_text(peer);
      full_warned_ = true;
    } else {
      conn = std::make_shared<TcpConnection>(std::move(socket), self, io_, clock_);
      conns_.insert(conn);
    }
    // Still under the lock that found closed_ false: shut() cannot close the acceptor between that
    // check and the next accept.
    accept_next();
  }
  if (!refused.empty()) {
    log(LogLevel::Warn, textf("TCP %s: открыто %d соединений, новые (%s) отклоняются", address(),
                              Manager::kMaxConnections, refused));
  }
  if (conn) conn->start();
}

}  // namespace dororiruvi::netio
