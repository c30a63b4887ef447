#pragma once
// The web server: the JSON API over the hub, the live channel /ws on which the hub's events
// reach the browser, and the editor's files compiled into the program, all on the shared
// io_context. Handlers that may wait (saves that re-apply the scenarios, publishing, settings)
// run on a work pool of the server's own, so an io thread never waits.
//
// Thread rule: listen() and shutdown() are called by the owner (the process entry), one at a
// time; everything else runs on the io threads and the work pool. The server keeps no state
// between requests besides the set of open connections, which its own lock guards.
//
// Lifetime: shut the server down (or destroy it) before the hub is stopped and destroyed;
// ~Server waits for handlers still running on the work pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dororiruvi {
class IoPool;
class ManualClock;
class WorkPool;
}  // namespace dororiruvi
namespace dororiruvi::app {
class App;
}

namespace dororiruvi::web {

struct ServerState;

// Bodies above this are answered 413 and the connection is closed.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// What one client may hold of the server. The defaults are the service's; tests shrink them.
struct ServerLimits {
  // From a request's first byte to the end of its header.
  std::chrono::milliseconds header_timeout{10'000};
  // From the end of the header to the end of the body.
  std::chrono::milliseconds body_timeout{45'000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections, HTTP and live channels together; more get 503 and are closed at once.
  std::size_t max_connections = 2048;
  // The same from one client address, so that one device cannot take every slot.
  std::size_t max_connections_per_client = 64;
  // Bodies being received at once, by the bytes that have arrived: a request whose body would
  // take more gets 503 (at once when its declared length alone exceeds the budget).
  std::size_t body_budget_bytes = 64 * 1024 * 1024;
  // Tests only: the clock that the idle time-out of a keep-alive connection and the live
  // channel's pings and write deadline follow instead of the system's. It must outlive the
  // server. The header and body time-outs stay on the system clock.
  ManualClock* clock = nullptr;
};

// What the server holds at one moment.
struct ServerLoad {
  std::size_t connections = 0;  // open connections, HTTP and live channels together
  std::size_t body_bytes = 0;   // of the bodies being received, the bytes that have arrived
};

class Server {
 public:
  Server(app::App& app, std::string version, IoPool& io, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting. address: ":8099" (every interface), "127.0.0.1:9000",
  // "localhost:0" (any free port, see port()). An address that cannot be used is an error.
  Result<void> listen(std::string_view address);
  // The bound port, 0 before listen().
  std::uint16_t port() const;
  // May be called from any thread.
  ServerLoad load() const;

  // Stops accepting and closes idle connections at once, waits for running requests until
  // they are answered or the deadline passes, then cancels the handlers still running (those
  // waiting on an outside service return at once) and closes every connection, live channels
  // included. Idempotent.
  void shutdown(std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<WorkPool> work_;
  std::function<void()> stop_api_;  // ends the handlers' own subscription to the hub
};

// The address as people can open it: ":8099" becomes "localhost:8099", anything else stays.
std::string display_address(std::string_view listen);

}  // namespace dororiruvi::web
