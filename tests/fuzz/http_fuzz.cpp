// libFuzzer target: bytes from the network through the real web server, hub and handlers in
// this process. Built twice: as raw HTTP requests (parser, limits, router, handlers), and with
// DR_FUZZ_LIVE as what a client sends on the live channel after a valid handshake. Each input
// goes over its own loopback connection whose sending side is then closed; the server must
// answer with HTTP or close, within a bound, and never crash.
//
// Handlers may move the broker or the outside services to any address the input names, so
// fuzz.sh runs this target in a network namespace of its own where only loopback exists.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/io.h"
#include "base/version.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "store/store.h"
#include "web/server.h"

using namespace dororiruvi;
using namespace std::chrono_literals;

namespace {

struct Service {
  Service() {
    char tmpl[] = "/tmp/dr-fuzz-http-XXXXXX";
    dir = ::mkdtemp(tmpl);
    blocks::register_all_blocks(engine::block_types());
    config::Config config = config::default_config();
    config.mqtt.broker = "tcp://127.0.0.1:1";  // nothing listens there: the link keeps retrying
    config.listen = "127.0.0.1:0";
    settings = config::Settings::from_config(join_path(dir, "config.yaml"), config);
    auto opened = store::ScenarioStore::open(join_path(dir, "data"));
    if (!opened) std::abort();
    store = std::move(*opened);
    io = std::make_unique<IoPool>(2);
    hub = app::App::create(settings, *store, join_path(dir, "data"), *io);
    hub->start();
    web::ServerLimits limits;
    // Short, so an input that stops half-way costs little time; the paths are the same.
    limits.header_timeout = 500ms;
    limits.body_timeout = 500ms;
    limits.idle_timeout = 500ms;
    server = std::make_unique<web::Server>(*hub, kVersion, *io, limits);
    if (!server->listen("127.0.0.1:0")) std::abort();
  }

  std::string dir;
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<store::ScenarioStore> store;
  std::unique_ptr<IoPool> io;
  std::unique_ptr<app::App> hub;
  std::unique_ptr<web::Server> server;
};

Service& service() {
  // Never destroyed: the process ends when libFuzzer is done.
  static Service* s = new Service();
  return *s;
}

constexpr char kHandshake[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A new loopback connection to the server. Each input ends with our side's FIN, so the port
// it used stays in TIME_WAIT for a minute whatever the linger; at a thousand inputs a second the
// kernel can run short of ports for a moment. That is the driver's limit, not the server's, so
// connect is tried again for up to two seconds; a server that stopped listening still aborts.
int connect_to_server(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Closed with a reset where the server closes first, so its side leaves no TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (attempt == 200) {
      std::fprintf(stderr, "fuzz: connect to the server: %s\n", std::strerror(err));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& svc = service();
  const int fd = connect_to_server(svc.server->port());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string bytes;
#ifdef DR_FUZZ_LIVE
  bytes = kHandshake;
#endif
  bytes.append(reinterpret_cast<const char*>(data), size);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Whatever the server says starts as HTTP (live frames follow the 101 answer); an HTTP/1.0
  // request is answered in its own version.
  if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0 && got.rfind("HTTP/1.0 ", 0) != 0) std::abort();
  return 0;
}
