#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "web/server_state.h"

namespace dororiruvi::web {
namespace {

using namespace std::chrono_literals;

// Over the connection cap: one short answer written without waiting (it fits in any socket
// buffer), then the socket is closed. Nothing of the request is read.
void refuse_busy(tcp::socket& socket) {
  static const std::string reply = [] {
    const std::string body = json_reply(Json{{"error", busy_text()}});
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(kJsonType) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Every open connection holds a descriptor, and the usual soft limit of 1024 would stop the
// accept loop well before the connection cap. The hard limit is the system's real bound.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// host and port of "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(textf("адрес %s: не указан порт", address), ErrorKind::Invalid);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return fail(textf("адрес %s: не указан порт", address), ErrorKind::Invalid);
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

void ServerState::do_accept() {
  acceptor->async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      log_line(textf("web: ошибка приёма соединения: %v", ec.message()));
      auto timer = std::make_shared<net::steady_timer>(self->accept_strand, 100ms);
      timer->async_wait([self, timer](beast::error_code) { self->do_accept(); });
      return;
    }
    beast::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      socket.close(peer_ec);  // gone before it was taken
    } else if (std::string client = client_key(peer); self->full(client)) {
      refuse_busy(socket);
    } else {
      start_http_session(std::move(socket), self, std::move(client));
    }
    self->do_accept();
  });
}

Result<void> Server::listen(std::string_view address) {
  auto parts = DR_TRY(split_host_port(address));
  raise_descriptor_limit();
  const auto failed = [&](std::string_view step, const beast::error_code& ec) {
    return fail(textf("прослушивание %s: %s: %s", address, step, ec.message()));
  };
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (parts.first.empty()) {
    // Every interface: both address families where the system has them.
    std::uint16_t port = 0;
    tcp::resolver resolver(state_->io);
    auto found = resolver.resolve("0.0.0.0", parts.second, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return failed("порт", ec);
    port = found.begin()->endpoint().port();
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(state_->io);
    auto found = resolver.resolve(parts.first, parts.second, tcp::resolver::passive, ec);
    if (ec) return failed("адрес", ec);
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
    }
  }
  tcp::acceptor acceptor(state_->accept_strand);
  beast::error_code last;
  std::string_view last_step = "адрес";
  for (const auto& endpoint : candidates) {
    beast::error_code e;
    acceptor = tcp::acceptor(state_->accept_strand);
    acceptor.open(endpoint.protocol(), e);
    if (e) {
      last = e;
      last_step = "сокет";
      continue;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), e);
    }
    acceptor.bind(endpoint, e);
    if (e) {
      last = e;
      last_step = "bind";
      // An address in use stays in use in the other family too.
      if (e == net::error::address_in_use) break;
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      last = e;
      last_step = "listen";
      continue;
    }
    last = {};
    break;
  }
  if (last || !acceptor.is_open()) return failed(last_step, last ? last : boost::system::errc::make_error_code(boost::system::errc::address_not_available));
  state_->port = acceptor.local_endpoint().port();
  state_->acceptor.emplace(std::move(acceptor));
  net::post(state_->accept_strand, [state = state_] { state->do_accept(); });
  return {};
}

std::uint16_t Server::port() const { return state_->port; }

}  // namespace dororiruvi::web
