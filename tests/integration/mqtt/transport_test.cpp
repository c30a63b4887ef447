// The link over TLS and WebSocket: a real mosquitto with a TLS listener (certificates made here
// with openssl), and, since Debian's mosquitto is built without websockets, a small WebSocket
// front of the test's own that relays binary frames to the broker's plain port.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "integration/mqtt/events.h"
#include "mqtt/client.h"
#include "mqtt/link.h"
#include "support/broker.h"

namespace dororiruvi::mqtt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A CA, a server certificate it signed for 127.0.0.1, and a second CA that signed nothing.
struct Certs {
  std::string dir;

  Certs() {
    char tmpl[] = "/tmp/dr-certs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=dr-test-ca");
    run("openssl req -x509" + key + " -keyout other.key -out other.pem -days 2 -subj /CN=dr-other-ca");
    run("openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf");
  }
  ~Certs() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }

  void run(const std::string& cmd) {
    std::string line = "cd " + dir + " && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << cmd;
  }
};

// mosquitto with its plain listener (for peers) and a TLS one.
struct TlsBroker {
  explicit TlsBroker(const Certs& certs)
      : tls_port(test::free_port()),
        broker({.extra_config = "listener " + std::to_string(tls_port) + " 127.0.0.1\n" + "cafile " +
                                certs.file("ca.pem") + "\ncertfile " + certs.file("server.pem") + "\nkeyfile " +
                                certs.file("server.key") + "\n"}) {}
  std::string tls(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(tls_port);
  }
  int tls_port;
  test::Broker broker;
};

// A WebSocket front for the broker's plain port: checks the subprotocol, then relays binary
// messages to the broker and the broker's bytes back as binary messages. With a TLS context it
// serves wss.
class WsFront {
 public:
  WsFront(int upstream, asio::ssl::context* tls = nullptr)
      : upstream_(upstream), tls_(tls), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsFront() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int refused() const { return refused_; }

 private:
  template <class Ws>
  struct Session : std::enable_shared_from_this<Session<Ws>> {
    Session(WsFront& f, Ws ws_in) : front(f), ws(std::move(ws_in)), up(f.io_) {}
    WsFront& front;
    Ws ws;
    tcp::socket up;
    beast::flat_buffer in;
    beast::http::request<beast::http::empty_body> req;
    beast::flat_buffer from_ws;
    std::array<char, 65536> from_up{};

    void start() {
      auto self = this->shared_from_this();
      beast::http::async_read(ws.next_layer(), in, req, [self](beast::error_code ec, std::size_t) {
                                if (ec) return;
                                if (req_protocol(self->req) != "mqtt") {
                                  ++self->front.refused_;
                                  return;
                                }
                                self->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
                                  r.set(beast::http::field::sec_websocket_protocol, "mqtt");
                                }));
                                self->ws.async_accept(self->req, [self](beast::error_code e) {
                                  if (e) return;
                                  self->ws.binary(true);
                                  self->up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                 static_cast<unsigned short>(self->front.upstream_)),
                                                   e);
                                  if (e) return;
                                  self->pump_ws();
                                  self->pump_up();
                                });
                              });
    }
    static std::string req_protocol(const beast::http::request<beast::http::empty_body>& r) {
      return std::string(r[beast::http::field::sec_websocket_protocol]);
    }
    void pump_ws() {
      auto self = this->shared_from_this();
      ws.async_read(from_ws, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        asio::write(self->up, self->from_ws.data(), ec);
        self->from_ws.clear();
        if (ec) return self->close();
        self->pump_ws();
      });
    }
    void pump_up() {
      auto self = this->shared_from_this();
      up.async_read_some(asio::buffer(from_up), [self](beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->ws.async_write(asio::buffer(self->from_up.data(), n), [self](beast::error_code e, std::size_t) {
          if (e) return self->close();
          self->pump_up();
        });
      });
    }
    void close() {
      beast::error_code ignored;
      up.close(ignored);
      beast::get_lowest_layer(ws).close(ignored);
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls_) {
        using Wss = websocket::stream<asio::ssl::stream<tcp::socket>>;
        auto session = std::make_shared<Session<Wss>>(*this, Wss(std::move(s), *tls_));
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

  int upstream_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  int refused_ = 0;
};

struct LinkHarness {
  Events events;
  IoPool io{2};
  Link link{io.context(), handlers()};

  LinkHandlers handlers() {
    LinkHandlers h;
    h.on_device = [this](std::string_view device, std::string_view property, std::string_view payload, bool) {
      events.push("device:" + std::string(device) + "|" + std::string(property) + "|" + std::string(payload));
    };
    h.on_status = [this](const Status& s) { events.push(std::string("status:") + (s.connected ? "1:" : "0:") + s.error); };
    return h;
  }
  bool wait_connections(int n, std::chrono::milliseconds timeout = 15s) {
    return events.wait([&](const auto& items) {
      int c = 0;
      for (const auto& e : items) c += e == "status:1:";
      return c >= n;
    }, timeout);
  }
};

Settings settings_for(const std::string& broker, std::string ca_file) {
  Settings s{broker, "tls-test", "", "", "demo"};
  s.ca_file = std::move(ca_file);
  return s;
}

// A plain client on the broker's TCP port, standing in for the home controller.
struct Peer {
  Events events;
  std::shared_ptr<Client> client;
  Peer(asio::io_context& io, int port) {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    o.client_id = "peer";
    ClientHandlers h;
    h.on_connected = [this] { events.push("connected"); };
    h.on_message = [this](const Message& m) { events.push(std::string(m.topic) + "=" + std::string(m.payload)); };
    client = Client::create(io, std::move(o), std::move(h));
    client->start();
    EXPECT_TRUE(events.wait_for("connected"));
    EXPECT_TRUE(client->subscribe_and_wait("demo/v1/client/devices/#", Qos::AtLeastOnce, 5s));
  }
  ~Peer() { client->stop(); }
};

// A device value from the controller reaches the link, and a command from the link reaches the
// controller: both directions of the device path, over the given address. The status turns
// connected while the link's subscriptions are still on their way, so the value is sent again
// until it arrives.
void round_trip(LinkHarness& h, Peer& peer, const std::string& tag) {
  const std::string want = "device:relay_1|State|" + tag;
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    ASSERT_TRUE(peer.client->publish_and_wait("demo/v1/server/devices/relay_1/State", tag, Qos::AtLeastOnce,
                                              Retain::No, 5s));
    seen = h.events.wait_for(want, 200ms);
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(h.events.items());
  ASSERT_TRUE(h.link.publish("relay_1", "State", tag, false));
  EXPECT_TRUE(peer.events.wait_for("demo/v1/client/devices/relay_1/State=" + tag));
}

TEST(LinkTransport, TlsSchemesRoundTripWithTheCaFile) {
  Certs certs;
  TlsBroker tb(certs);
  LinkHarness h;
  Peer peer(h.io.context(), tb.broker.port());
  int connections = 0;
  for (const char* scheme : {"ssl", "mqtts", "tls"}) {
    SCOPED_TRACE(scheme);
    h.link.start(settings_for(tb.tls(scheme), certs.file("ca.pem")));
    ASSERT_TRUE(h.wait_connections(++connections)) << ::testing::PrintToString(h.events.items());
    round_trip(h, peer, scheme);
  }

  // The broker restarted under TLS: the link comes back by itself.
  tb.broker.kill();
  tb.broker.start();
  ASSERT_TRUE(h.wait_connections(++connections, 20s)) << ::testing::PrintToString(h.events.items());
  Peer again(h.io.context(), tb.broker.port());
  round_trip(h, again, "again");
}

TEST(LinkTransport, RefusedCertificatesAndCaFilesNameTheCause) {
  Certs certs;
  TlsBroker tb(certs);
  std::ofstream(certs.file("garbage.pem")) << "not a certificate\n";
  const std::string at = "127.0.0.1:" + std::to_string(tb.tls_port);
  struct Case {
    std::string broker;
    std::string ca_file;
    std::string status;
  } cases[] = {
      {tb.tls("ssl"), certs.file("other.pem"),
       "TLS-соединение с брокером " + at +
           ": сертификат брокера не заверен доверенным центром сертификации (проверьте файл CA)"},
      // The system's store knows nothing of a home CA.
      {tb.tls("ssl"), "",
       "TLS-соединение с брокером " + at +
           ": сертификат брокера не заверен доверенным центром сертификации (проверьте файл CA)"},
      {"ssl://localhost:" + std::to_string(tb.tls_port), certs.file("ca.pem"),
       "TLS-соединение с брокером localhost:" + std::to_string(tb.tls_port) +
           ": сертификат брокера выдан не для localhost"},
      {tb.tls("ssl"), certs.file("missing.pem"), "файл сертификатов CA " + certs.file("missing.pem") + " не найден"},
      {tb.tls("ssl"), certs.file("garbage.pem"),
       "файл сертификатов CA " + certs.file("garbage.pem") + " не содержит сертификатов в формате PEM"},
      // A plain broker port spoken to in TLS.
      {"ssl://127.0.0.1:" + std::to_string(tb.broker.port()), certs.file("ca.pem"),
       "TLS-соединение с брокером 127.0.0.1:" + std::to_string(tb.broker.port()) + " не установлено: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.ca_file);
    LinkHarness h;
    h.link.start(settings_for(c.broker, c.ca_file));
    EXPECT_TRUE(h.events.wait([&](const auto& items) {
      for (const auto& e : items) {
        if (e.rfind("status:0:" + c.status, 0) == 0) return true;
      }
      return false;
    })) << ::testing::PrintToString(h.events.items());
    EXPECT_FALSE(h.link.status().connected);
  }
}

TEST(LinkTransport, WebSocketRoundTrips) {
  Certs certs;
  TlsBroker tb(certs);
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(certs.file("server.pem"));
  server_tls.use_private_key_file(certs.file("server.key"), asio::ssl::context::pem);
  WsFront ws(tb.broker.port());
  WsFront wss(tb.broker.port(), &server_tls);

  LinkHarness h;
  Peer peer(h.io.context(), tb.broker.port());
  int connections = 0;
  for (auto [address, tag] : {std::pair{"ws://127.0.0.1:" + std::to_string(ws.port()), "ws"},
                              std::pair{"ws://127.0.0.1:" + std::to_string(ws.port()) + "/mqtt", "ws-path"},
                              std::pair{"wss://127.0.0.1:" + std::to_string(wss.port()), "wss"}}) {
    SCOPED_TRACE(address);
    h.link.start(settings_for(address, certs.file("ca.pem")));
    ASSERT_TRUE(h.wait_connections(++connections)) << ::testing::PrintToString(h.events.items());
    round_trip(h, peer, tag);
  }
  EXPECT_EQ(ws.refused() + wss.refused(), 0);
}

}  // namespace
}  // namespace dororiruvi::mqtt
