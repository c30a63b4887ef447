// The client against fake brokers: plain TCP listeners on 127.0.0.1 that speak exactly the bytes
// a test needs, including the ones no real broker sends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <thread>

#include "base/io.h"
#include "integration/mqtt/events.h"
#include "integration/mqtt/fake_broker.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"

namespace dororiruvi::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Harness {
  Events events;  // outlives the io threads that fill it
  IoPool io{2};
  std::shared_ptr<Client> client;

  void start(std::uint16_t port, ClientOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "fake-test";
    options.first_retry_interval = 60s;  // one attempt per test
    ClientHandlers h;
    h.on_message = [this](const Message& m) {
      events.push("msg:" + std::string(m.topic) + "=" + std::string(m.payload) + " q" + std::to_string(m.qos));
    };
    h.on_connected = [this] { events.push("connected"); };
    h.on_connection_lost = [this](const Error& e) { events.push("lost:" + e.text()); };
    h.on_connect_failed = [this](const Error& e) { events.push("failed:" + e.text()); };
    client = Client::create(io.context(), std::move(options), std::move(h));
    client->start();
  }

  bool saw_prefix(const std::string& prefix) {
    return events.wait([&](const auto& items) {
      for (const auto& i : items) {
        if (i.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

  ~Harness() {
    if (client) client->stop();
  }
};

TEST(ClientFakeBroker, MalformedInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    const char* expect;  // event prefix
  } cases[] = {
      {"garbage instead of CONNACK", "\xff\xff\xff\xff\xff"s, "failed:ошибка протокола MQTT"},
      {"reserved packet type", connack(0) + "\xf0\x00"s, "lost:ошибка протокола MQTT"},
      {"five-byte remaining length", connack(0) + "\x30\xff\xff\xff\xff\x01"s, "lost:ошибка протокола MQTT"},
      {"over the size limit", connack(0) + "\x30\xff\xff\xff\x7f"s, "lost:ошибка протокола MQTT"},
      {"truncated topic", connack(0) + "\x30\x04\x00\x09\x61\x62"s, "lost:ошибка протокола MQTT"},
      {"wrong fixed-header flags", connack(0) + "\x41\x02\x00\x01"s, "lost:ошибка протокола MQTT"},
      {"second CONNACK", connack(0) + connack(0), "lost:ошибка протокола MQTT"},
      {"PUBLISH before CONNACK", publish_packet("a", "b", 0, 0), "failed:ошибка протокола MQTT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    {
      FakeBroker fake([&](FakeConn& conn) {
        auto hello = conn.next();
        ASSERT_TRUE(hello);
        ASSERT_EQ(hello->type, PacketType::Connect);
        conn.send(c.reply);
        closed = conn.closed_by_peer();
      });
      Harness h;
      h.start(fake.port());
      EXPECT_TRUE(h.saw_prefix(c.expect)) << ::testing::PrintToString(h.events.items());
      EXPECT_FALSE(h.client->connected());
    }
    EXPECT_TRUE(closed);
  }
}

TEST(ClientFakeBroker, SilentBrokerHitsTheConnectTimeout) {
  bool closed = false;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());  // CONNECT, never answered
      closed = conn.closed_by_peer();
    });
    Harness h;
    ClientOptions o;
    o.connect_timeout = 300ms;
    h.start(fake.port(), o);
    EXPECT_TRUE(h.events.wait_for("failed:таймаут подключения к брокеру"));
  }
  EXPECT_TRUE(closed);
}

TEST(ClientFakeBroker, RefusalCodesBecomeRussianTexts) {
  for (std::uint8_t code = 1; code <= 5; ++code) {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      conn.send(connack(code));
      conn.closed_by_peer();
    });
    Harness h;
    h.start(fake.port());
    EXPECT_TRUE(h.events.wait_for("failed:" + connack_error_text(code))) << int(code);
  }
  EXPECT_EQ(connack_error_text(4), "отказ брокера: неверное имя пользователя или пароль");
}

TEST(ClientFakeBroker, SendsCredentialsOnlyWithAUserName) {
  for (bool with_user : {false, true}) {
    std::optional<Received> hello;
    {
      FakeBroker fake([&](FakeConn& conn) {
        hello = conn.next();
        conn.send(connack(0));
        conn.closed_by_peer();
      });
      Harness h;
      ClientOptions o;
      if (with_user) o.username = "hub";
      o.password = "secret";
      h.start(fake.port(), o);
      EXPECT_TRUE(h.events.wait_for("connected"));
    }
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, PacketType::Connect);
    EXPECT_EQ(hello->username, with_user ? std::optional<std::string>("hub") : std::nullopt);
    EXPECT_EQ(hello->password, with_user ? std::optional<std::string>("secret") : std::nullopt);
  }
}

TEST(ClientFakeBroker, DeadConnectionIsDetectedWithoutPingResponse) {
  bool pinged = false;
  Harness h;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      conn.send(connack(0));
      pinged = conn.next_of(PacketType::Pingreq).has_value();
      conn.closed_by_peer(10s);
    });
    ClientOptions o;
    o.keep_alive = 1s;
    o.ping_timeout = 500ms;
    h.start(fake.port(), o);
    EXPECT_TRUE(h.events.wait_for("lost:брокер не отвечает на PINGREQ"));
    h.client->stop();
  }
  EXPECT_TRUE(pinged);
}

TEST(ClientFakeBroker, PendingCompletionsFailWhenTheConnectionDrops) {
  FakeBroker fake([&](FakeConn& conn) {
    ASSERT_TRUE(conn.next());
    conn.send(connack(0));
    // Take one PUBLISH and one SUBSCRIBE, in whatever order, and hang up on both.
    bool pub = false;
    bool sub = false;
    while (!(pub && sub)) {
      auto r = conn.next();
      if (!r) break;
      pub |= r->type == PacketType::Publish;
      sub |= r->type == PacketType::Subscribe;
    }
  });
  Harness h;
  h.start(fake.port());
  ASSERT_TRUE(h.events.wait_for("connected"));
  auto pub = std::async(std::launch::async, [&] {
    return h.client->publish_and_wait("t", "v", Qos::AtLeastOnce, Retain::No, 10s);
  });
  auto sub = h.client->subscribe_and_wait("f/#", Qos::AtMostOnce, 10s);
  auto pub_result = pub.get();
  ASSERT_FALSE(pub_result);
  EXPECT_EQ(pub_result.error().kind(), ErrorKind::Closed);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind(), ErrorKind::Closed);
  // A request made after the loss fails at once.
  auto late = h.client->publish_and_wait("t", "v", Qos::AtLeastOnce, Retain::No, 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "нет связи с брокером");
}

TEST(ClientFakeBroker, ManyPacketsInOneReadAreAllHandledAndAcknowledged) {
  constexpr int kCount = 200;
  int acked = 0;
  Harness h;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      std::string burst = connack(0);
      for (int i = 1; i <= kCount; ++i) {
        burst += publish_packet("b/" + std::to_string(i), "x", 1, static_cast<std::uint16_t>(i));
      }
      conn.send(burst);
      while (acked < kCount) {
        auto r = conn.next_of(PacketType::Puback);
        if (!r) break;
        EXPECT_EQ(r->id, acked + 1);
        ++acked;
      }
    });
    h.start(fake.port());
    EXPECT_TRUE(h.events.wait([](const auto& items) { return items.size() >= kCount + 1; }));
  }
  EXPECT_EQ(acked, kCount);
  EXPECT_EQ(h.events.count("msg:b/1=x q1"), 1);
  EXPECT_EQ(h.events.count("msg:b/200=x q1"), 1);
}

TEST(ClientFakeBroker, IncomingQos2IsAnsweredAndDeliveredOnce) {
  bool pubrec = false;
  bool pubcomp = false;
  Harness h;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      // The second copy is a retransmission (DUP) before PUBREL: answered, not delivered.
      conn.send(connack(0) + publish_packet("q2", "once", 2, 7) + publish_packet("q2", "once", 2, 7, true));
      auto r1 = conn.next_of(PacketType::Pubrec);
      auto r2 = conn.next_of(PacketType::Pubrec);
      pubrec = r1 && r2 && r1->id == 7 && r2->id == 7;
      std::string rel;
      encode_ack(rel, PacketType::Pubrel, 7);
      conn.send(rel);
      auto comp = conn.next_of(PacketType::Pubcomp);
      pubcomp = comp && comp->id == 7;
    });
    h.start(fake.port());
    EXPECT_TRUE(h.events.wait_for("msg:q2=once q2"));
  }
  EXPECT_TRUE(pubrec);
  EXPECT_TRUE(pubcomp);
  EXPECT_EQ(h.events.count("msg:q2=once q2"), 1);
}

TEST(ClientFakeBroker, BlockingCallsRefuseToRunOnAnIoThread) {
  IoPool io(1);
  auto client = Client::create(io.context(), ClientOptions{.host = "127.0.0.1", .port = 1}, {});
  std::promise<Result<void>> result;
  boost::asio::post(io.context(), [&] {
    result.set_value(client->publish_and_wait("t", "v", Qos::AtLeastOnce, Retain::No, 1s));
  });
  auto r = result.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("потоке ввода-вывода"), std::string::npos);
}

}  // namespace
}  // namespace dororiruvi::mqtt
