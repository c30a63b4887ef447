/*
 * Makes throwaway certificates by running openssl in a shell, gives a broker an extra TLS
 * listener, and relays WebSocket traffic to a broker's TCP port. For the relay, accept() builds
 * one Session per connection; start() checks the upgrade request and connects upstream, after
 * which pump_ws() and pump_up() copy one direction each, every finished step starting the next.
 * Handlers carry a shared_ptr to their session, so a session lives just as long as some operation
 * on it is pending. The sessions run on the front's io thread and share its atomic counters with
 * the test.
 */
#include "support/tls.h"

#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace dororiruvi::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The command's output is thrown away, so the exception can name only the command. Both strings
// reach the shell unquoted and must hold no characters it would interpret unexpectedly.
void run_in(const std::string& dir, const std::string& cmd) {
  const std::string line = "cd " + dir + " && " + cmd + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

Certs::Certs() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/dr-certs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it. Clients match an IP address against subjectAltName, hence the extension.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_in(dir, "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=dr-test-ca");
  run_in(dir, "openssl req -x509" + key + " -keyout other.key -out other.pem -days 2 -subj /CN=dr-other-ca");
  run_in(dir, "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
  // Runs last because it needs ca.pem, ca.key and server.csr from the steps above.
  run_in(dir,
         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
         "-extfile ext.cnf");
}

Certs::~Certs() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// tls_port is declared before broker, so it is already set when the listener line is put together.
TlsBroker::TlsBroker(const Certs& certs)
    : tls_port(free_port()),
      broker({.extra_config = "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + certs.file("ca.pem") +
                              "\ncertfile " + certs.file("server.pem") + "\nkeyfile " + certs.file("server.key") +
                              "\n"}) {}

// Everything runs on the one thread of io; the counters are read from the test's thread.
struct WsFront::Impl {
  int upstream;
  // Empty means plain WebSocket. Declared before io and thus destroyed after it, when sessions
  // still held by pending handlers are gone.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  // Port 0 makes the system choose a free port, which port() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<int> refused{0};
  std::atomic<int> closed_with_frame{0};
  std::atomic<int> dropped{0};

  void accept();
};

namespace {

// Once the broker's side has ended, the client still gets a moment to say goodbye its own way
// before the front closes the WebSocket.
constexpr std::chrono::milliseconds kUpstreamGoneGrace{500};

// Must be created with make_shared, since each step calls shared_from_this(). Ws is a WebSocket
// stream over either a TCP socket or a TLS stream.
template <class Ws>
struct Session : std::enable_shared_from_this<Session<Ws>> {
  Session(WsFront::Impl& f, Ws ws_in) : front(f), ws(std::move(ws_in)), up(f.io), grace(f.io) {}
  WsFront::Impl& front;
  Ws ws;
  tcp::socket up;
  asio::steady_timer grace;
  bool closing = false;  // our side started the close, so the client's frame is only its answer
  beast::flat_buffer in;
  beast::http::request<beast::http::empty_body> req;
  beast::flat_buffer from_ws;
  std::array<char, 65536> from_up{};

  void start() {
    auto self = this->shared_from_this();
    beast::http::async_read(ws.next_layer(), in, req, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Returning without a new operation releases the session, so the client sees the connection
      // close with no HTTP reply. The match is exact: a list such as "mqtt, x" is refused too.
      if (self->req[beast::http::field::sec_websocket_protocol] != "mqtt") {
        ++self->front.refused;
        return;
      }
      self->ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
      self->ws.async_accept(self->req, [self](beast::error_code e) {
        if (e) return;
        self->ws.binary(true);
        self->up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(self->front.upstream)),
                         e);
        if (e) return;
        self->pump_ws();
        self->pump_up();
      });
    });
  }
  void pump_ws() {
    auto self = this->shared_from_this();
    ws.async_read(from_ws, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        // After our own close neither counter moves; otherwise a close frame from the client
        // counts as closed, any other error as dropped.
        if (!self->closing) ++(ec == websocket::error::closed ? self->front.closed_with_frame : self->front.dropped);
        // Half-close only: closing with the broker's answers still unread would reset the
        // connection and could drop a DISCONNECT the broker has not read yet.
        beast::error_code ignored;
        self->up.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::write(self->up, self->from_ws.data(), ec);
      // async_read appends to the buffer, so without this the next message would send the old
      // bytes again.
      self->from_ws.clear();
      if (ec) return self->close();
      self->pump_ws();
    });
  }
  // The next read waits for the write to finish, because both use from_up and a WebSocket stream
  // allows one async_write at a time.
  void pump_up() {
    auto self = this->shared_from_this();
    up.async_read_some(asio::buffer(from_up), [self](beast::error_code ec, std::size_t n) {
      if (ec) return self->upstream_gone();
      self->ws.async_write(asio::buffer(self->from_up.data(), n), [self](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->pump_up();
      });
    });
  }
  void upstream_gone() {
    auto self = this->shared_from_this();
    grace.expires_after(kUpstreamGoneGrace);
    grace.async_wait([self](beast::error_code ec) {
      if (ec || !self->ws.is_open()) return;
      // Set before async_close: the client's answer ends the read in pump_ws(), which would
      // otherwise count it.
      self->closing = true;
      self->ws.async_close(websocket::close_code::going_away, [self](beast::error_code) { self->close(); });
    });
  }
  void close() {
    beast::error_code ignored;
    grace.cancel();
    up.close(ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }
};

}  // namespace

void WsFront::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    if (tls) {
      using Wss = websocket::stream<asio::ssl::stream<tcp::socket>>;
      auto session = std::make_shared<Session<Wss>>(*this, Wss(std::move(s), *tls));
      session->ws.next_layer().async_handshake(asio::ssl::stream_base::server, [session](beast::error_code e) {
        if (!e) session->start();
      });
    } else {
      using Ws = websocket::stream<tcp::socket>;
      std::make_shared<Session<Ws>>(*this, Ws(std::move(s)))->start();
    }
    accept();
  });
}

WsFront::WsFront(int upstream_port, const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_shared<Impl>()) {
  impl_->upstream = upstream_port;
  if (!cert_file.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert_file);
    impl_->tls->use_private_key_file(key_file, asio::ssl::context::pem);
  }
  // The accept has to be pending before the thread starts, as io.run() returns at once when it has
  // no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsFront::~WsFront() {
  // Stop comes before join: the pending accept would keep run() going forever.
  impl_->io.stop();
  impl_->thread.join();
}

int WsFront::port() const { return impl_->acceptor.local_endpoint().port(); }
int WsFront::refused() const { return impl_->refused; }
int WsFront::closed_with_frame() const { return impl_->closed_with_frame; }
int WsFront::dropped() const { return impl_->dropped; }

}  // namespace dororiruvi::test
