#pragma once
// What the server's parts share: the listener (listener.cpp), the HTTP sessions
// (http_session.cpp), the live channel sessions (live_session.cpp) and Server itself. Only
// those files include it; it is no public face of the component.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/auth.h"
#include "web/host_check.h"
#include "web/router.h"
#include "web/server.h"

namespace dororiruvi::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

inline std::string body_too_large_text() { return "тело запроса больше 16 МиБ"; }
inline std::string busy_text() { return "сервер перегружен, повторите запрос позже"; }
inline std::string stopping_text() { return "сервис останавливается, запрос не выполнен"; }

// Whose connection it is, for the per-client cap: the address, with IPv4 clients of a dual-stack
// listener counted under their IPv4 form.
inline std::string client_key(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Which connections a close reaches: the first step of a shutdown leaves the requests being
// answered alone.
enum class CloseScope {
  IdleOnly,  // a connection that is not between reading a request and answering it
  Any,
};

// One open connection, HTTP or live channel, as the server's shutdown sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void close(CloseScope scope) = 0;
};

// What every session shares with the server. It may outlive the Server object while io
// handlers of closed sessions are still queued; those only see the stopping flag.
//
// Thread rule: mu_ guards active_, connections_, per_client_, next_id_ and stopping_ (which is
// also an atomic so the hot path can read it without the lock); the router and hosts are
// read-only once listening. acceptor is touched only on accept_strand.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(app::App& hub, net::io_context& context, ServerLimits server_limits)
      : app(hub), io(context), limits(server_limits), accept_strand(net::make_strand(context)) {}

  app::App& app;
  net::io_context& io;
  // A household has a few browsers; the bounds are far above that and keep a flood of idle or
  // slow sockets from taking every descriptor, thread and byte of memory.
  const ServerLimits limits;
  Router router;
  HostNames hosts;
  std::shared_ptr<Auth> auth;  // set before listening, never replaced
  std::weak_ptr<WorkPool> work;
  net::strand<net::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle_cv;
  int active = 0;
  struct Open {
    std::weak_ptr<Connection> connection;
    std::string client;
  };
  std::unordered_map<std::uint64_t, Open> connections;  // idle_cv tells when one goes
  std::unordered_map<std::string, std::size_t> per_client;
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> body_bytes{0};  // taken by the bodies being read, as they arrive

  bool full(const std::string& client) {
    std::lock_guard lock(mu);
    if (connections.size() >= limits.max_connections) return true;
    const auto it = per_client.find(client);
    return it != per_client.end() && it->second >= limits.max_connections_per_client;
  }

  // Zero when the server is stopping: the connection must then close at once.
  std::uint64_t add(std::weak_ptr<Connection> connection, const std::string& client) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    const std::uint64_t id = next_id++;
    connections.emplace(id, Open{std::move(connection), client});
    ++per_client[client];
    return id;
  }
  void remove(std::uint64_t id) {
    if (id == 0) return;
    {
      std::lock_guard lock(mu);
      const auto it = connections.find(id);
      if (it == connections.end()) return;
      if (const auto count = per_client.find(it->second.client); count != per_client.end() && --count->second == 0) {
        per_client.erase(count);
      }
      connections.erase(it);
    }
    idle_cv.notify_all();
  }

  void do_accept();
};

// A new connection from the listener: its requests are read and answered from here on.
void start_http_session(tcp::socket&& socket, std::shared_ptr<ServerState> state, std::string client);
// A connection whose request asked for the live channel, handed over by its HTTP session.
void start_live_session(beast::tcp_stream&& stream, std::shared_ptr<ServerState> state, std::string client,
                        http::request_header<> request);

}  // namespace dororiruvi::web
