/*
 * Runs a whole hub and web server in the test process and gives tests blocking clients for it. The
 * Service constructor builds settings, store, I/O pool, hub and server in that order, since the
 * hub needs the first three and the server needs the hub; the destructor stops the server before
 * the hub. http_request makes one exchange per connection, while LiveClient keeps a WebSocket
 * whose event loop turns only inside read, so pings are counted only then. MQTT messages go to the
 * broker through the mosquitto_pub program.
 */
#include "service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/io.h"
#include "base/version.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "store/store.h"
#include "support/wait.h"
#include "web/server.h"

namespace dororiruvi::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Json Reply::json() const {
  try {
    return Json::parse(body);
  } catch (const std::exception& e) {
    // The text replaces an exception, so that a failed comparison shows what the server really
    // sent.
    return Json("not JSON: " + body.substr(0, 200));
  }
}

std::string Reply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Reply http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& extra) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return Reply{-1, {}, ec.message()};
  set_receive_timeout(socket.native_handle(), 15s);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : extra) req.set(name, value);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  // A server that refuses the body may close while it is still being sent; its answer is
  // read all the same.
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a length but has no body, and without this the parser would wait
  // for one.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser, ec);
  Reply reply;
  // Once the header is in, an error in the body is let pass: the reply keeps its real status and
  // whatever part of the body came. Only without a header does the status become -1.
  if (ec && !parser.is_header_done()) {
    reply.status = -1;
    reply.body = ec.message();
    return reply;
  }
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  reply.body = res.body();
  return reply;
}

struct LiveClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Set while an async_read is in flight, which may outlast the read call that started it; done is
  // set by its handler.
  bool pending = false;
  bool done = false;
  beast::error_code result;
  std::mutex mu;
  int pings = 0;
};

LiveClient::LiveClient(int port, Options options) : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.open(tcp::v4());
  // Set before connect, because TCP agrees on its window scaling during the handshake.
  if (options.receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  set_receive_timeout(socket.native_handle(), 10s);
  impl_->ws.set_option(websocket::stream_base::decorator(
      [origin = options.origin, cookie = options.cookie](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
      }));
  // Beast answers pings by itself; the callback only counts them. It holds a plain pointer because
  // Impl owns the stream that keeps the callback.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(impl->mu);
    ++impl->pings;
  });
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  // A refused upgrade is an error in ec too, so a 401 becomes 0 here and its code is lost.
  status_ = ec ? 0 : static_cast<int>(res.result_int());
  if (ec) closed_ = true;
}

LiveClient::~LiveClient() {
  beast::error_code ec;
  // The TCP connection is cut without a WebSocket close frame, and a read still in flight never
  // calls its handler, as the loop is not run again.
  impl_->ws.next_layer().close(ec);
}

std::optional<std::string> LiveClient::read(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  Impl& s = *impl_;
  // After a time-out the earlier read is still in flight, and a stream allows one read at a time.
  // So read(100ms) may return nothing, and the next call picks up the message that the first one
  // began to wait for.
  if (!s.pending) {
    s.pending = true;
    s.done = false;
    s.buffer.consume(s.buffer.size());
    s.ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
      s.done = true;
      s.result = ec;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s.done && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped until restarted, and run_one_for would return
    // at once.
    s.io.restart();
    s.io.run_one_for(deadline - std::chrono::steady_clock::now());
  }
  if (!s.done) return std::nullopt;
  s.pending = false;
  if (s.result) {
    closed_ = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(s.buffer.data());
}

void LiveClient::send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
}

int LiveClient::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

struct Service::Impl {
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<store::ScenarioStore> store;
  std::unique_ptr<IoPool> io;
  std::unique_ptr<app::App> hub;
  std::unique_ptr<web::Server> server;
};

Service::Service(const std::string& broker_address, const std::string& data_dir, const Outside& outside,
                 web::ServerLimits limits, const std::string& ca_file, config::Auth auth)
    : data_dir_(data_dir), settings_path_(join_path(data_dir, "config.yaml")), impl_(std::make_unique<Impl>()) {
  // The block registry is shared by the process, which makes many Services, so it is filled once.
  static std::once_flag blocks_once;
  std::call_once(blocks_once, [] { blocks::register_all_blocks(engine::block_types()); });
  config::Config config = config::default_config();
  config.mqtt.broker = broker_address;
  // A broker drops a client when another connects with the same id, so each hub gets its own.
  config.mqtt.client_id = "web-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  config.mqtt.password = "broker-secret";
  config.mqtt.ca_file = ca_file;
  config.auth = std::move(auth);
  config.listen = "127.0.0.1:0";
  const auto or_nowhere = [](const std::string& base) { return base.empty() ? std::string("http://127.0.0.1:1") : base; };
  config.endpoints.forecast = or_nowhere(outside.forecast);
  config.endpoints.geocoding = or_nowhere(outside.geocoding);
  config.endpoints.telegram = or_nowhere(outside.telegram);
  config.web.allowed_hosts = outside.allowed_hosts;
  impl_->settings = config::Settings::from_config(settings_path_, config);
  auto opened = store::ScenarioStore::open(join_path(data_dir, "data"));
  if (!opened) throw std::runtime_error(opened.error().text());
  impl_->store = std::move(*opened);
  impl_->io = std::make_unique<IoPool>(2);
  impl_->hub = app::App::create(impl_->settings, *impl_->store, join_path(data_dir, "data"), *impl_->io);
  impl_->hub->start();
  impl_->server = std::make_unique<web::Server>(*impl_->hub, kVersion, *impl_->io, limits);
  if (auto ok = impl_->server->listen("127.0.0.1:0"); !ok) throw std::runtime_error(ok.error().text());
}

Service::~Service() {
  // Handlers use the hub, so the server ends first. A test may have called shutdown already, so
  // this can be the second call. The pool stops last, after the server and the hub that were given
  // it are gone.
  impl_->server->shutdown(5s);
  impl_->hub->stop();
  impl_->server.reset();
  impl_->hub.reset();
  impl_->io->stop();
}

int Service::port() const { return impl_->server->port(); }

// Asks without a cookie or token, so on a Service with a password it gets 401 and waits out the
// whole limit.
bool Service::wait_connected(std::chrono::seconds limit) const {
  return wait_until(
      [this] {
        const Reply r = get("/api/bootstrap");
        return r.status == 200 && r.json()["status"].value("connected", false);
      },
      limit);
}

void Service::shutdown(std::chrono::milliseconds deadline) { impl_->server->shutdown(deadline); }

web::ServerLoad Service::load() const { return impl_->server->load(); }

void mqtt_publish(int broker_port, const std::string& topic, const std::string& payload, bool retain) {
  // The payload goes through a file, so the shell never reads it; the topic is put in single
  // quotes and must hold none. The name holds only the process id, so two threads must not publish
  // at once.
  const std::string file = "/tmp/dr-web-payload-" + std::to_string(::getpid());
  if (!write_file_atomic(file, payload)) throw std::runtime_error("payload file");
  const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_port) + " -q 1 -t '" + topic +
                          "' -f '" + file + "'" + (retain ? " -r" : "");
  const int rc = std::system(cmd.c_str());
  std::remove(file.c_str());
  if (rc != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

void mqtt_publish_lines(int broker_port, const std::string& topic, const std::string& lines) {
  const std::string file = "/tmp/dr-web-lines-" + std::to_string(::getpid());
  if (!write_file_atomic(file, lines)) throw std::runtime_error("payload file");
  // With -l each line of the input is sent as a message over one connection; at QoS 0 the broker
  // confirms none of them.
  const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_port) + " -q 0 -t '" + topic +
                          "' -l < '" + file + "'";
  const int rc = std::system(cmd.c_str());
  std::remove(file.c_str());
  if (rc != 0) throw std::runtime_error("mosquitto_pub failed: " + cmd);
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a string literal.
  char tmpl[] = "/tmp/dr-web-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp");
  path_ = made;
}

ScratchDir::~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }

}  // namespace dororiruvi::test
