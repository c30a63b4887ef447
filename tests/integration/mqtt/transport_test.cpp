// The link over TLS and WebSocket: a real mosquitto with a TLS listener and a WebSocket front
// of the test's own (see support/tls.h).

#include <gtest/gtest.h>

#include <fstream>

#include "base/io.h"
#include "integration/mqtt/events.h"
#include "mqtt/client.h"
#include "mqtt/link.h"
#include "support/broker.h"
#include "support/tls.h"
#include "support/wait.h"

namespace dororiruvi::mqtt {
namespace {

using namespace std::chrono_literals;

using test::Certs;
using test::TlsBroker;
using test::WsFront;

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

LinkSettings settings_for(const std::string& broker, std::string ca_file) {
  LinkSettings s{broker, "tls-test", "", "", "demo"};
  s.ca_file = std::move(ca_file);
  return s;
}

// A plain client on the broker's TCP port, standing in for the home controller.
struct Peer {
  Events events;
  std::shared_ptr<Client> client;
  Peer(boost::asio::io_context& io, int port) {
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
  ASSERT_TRUE(h.link.publish("relay_1", "State", tag, Retain::No));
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
  WsFront ws(tb.broker.port());
  WsFront wss(tb.broker.port(), certs.file("server.pem"), certs.file("server.key"));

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

// A stop says goodbye over WebSocket as over TCP: DISCONNECT, then a close frame, and only then
// the connection goes.
TEST(LinkTransport, WebSocketStopSendsDisconnectThenCloseFrame) {
  Certs certs;
  TlsBroker tb(certs);
  WsFront ws(tb.broker.port());
  WsFront wss(tb.broker.port(), certs.file("server.pem"), certs.file("server.key"));
  for (auto [front, address] : {std::pair{&ws, "ws://127.0.0.1:" + std::to_string(ws.port())},
                                std::pair{&wss, "wss://127.0.0.1:" + std::to_string(wss.port())}}) {
    SCOPED_TRACE(address);
    LinkHarness h;
    h.link.start(settings_for(address, certs.file("ca.pem")));
    ASSERT_TRUE(h.wait_connections(1)) << ::testing::PrintToString(h.events.items());
    h.link.stop();
    EXPECT_TRUE(test::wait_until([&] { return front->closed_with_frame() + front->dropped() > 0; }, 5s));
    EXPECT_EQ(front->closed_with_frame(), 1);
    EXPECT_EQ(front->dropped(), 0);
  }
  // Both goodbyes reached the broker through the front (its log is written as it gets there).
  const auto disconnects = [&] {
    const std::string log = tb.broker.log();
    std::size_t n = 0;
    for (auto at = log.find("Received DISCONNECT from tls-test"); at != std::string::npos;
         at = log.find("Received DISCONNECT from tls-test", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::wait_until([&] { return disconnects() == 2; }, 5s)) << tb.broker.log();
}

}  // namespace
}  // namespace dororiruvi::mqtt
