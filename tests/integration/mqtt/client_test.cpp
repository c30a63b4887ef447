// The client against fake brokers: plain TCP listeners on 127.0.0.1 that speak exactly the bytes
// a test needs, including the ones no real broker sends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/io.h"
#include "integration/mqtt/events.h"
#include "integration/mqtt/fake_broker.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "support/wait.h"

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
    h.on_oversize = [this](std::string_view topic, std::size_t size) {
      events.push("oversize:" + std::string(topic) + " " + std::to_string(size));
    };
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
      {"SUBACK over the size limit", connack(0) + "\x90\xff\xff\xff\x7f"s, "lost:ошибка протокола MQTT"},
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

TEST(ClientFakeBroker, SendsCredentialsOnlyWhenGiven) {
  using Field = std::optional<std::string>;
  struct Case {
    const char* username;
    const char* password;
    Field want_user;
    Field want_password;
  } cases[] = {
      {"", "secret", std::nullopt, std::nullopt},  // a password without a user name is not sent
      {"hub", "secret", "hub", "secret"},
      {"hub", "", "hub", std::nullopt},  // no empty password field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + c.password);
    std::optional<Received> hello;
    {
      FakeBroker fake([&](FakeConn& conn) {
        hello = conn.next();
        conn.send(connack(0));
        conn.closed_by_peer();
      });
      Harness h;
      ClientOptions o;
      o.username = c.username;
      o.password = c.password;
      h.start(fake.port(), o);
      EXPECT_TRUE(h.events.wait_for("connected"));
    }
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, PacketType::Connect);
    EXPECT_EQ(hello->username, c.want_user);
    EXPECT_EQ(hello->password, c.want_password);
  }
}

// A PUBLISH over the size limit, sent in pieces as a broker would stream it: acknowledged,
// reported, never buffered whole, and the connection carries on.
TEST(ClientFakeBroker, OversizePublishIsSkippedWithoutDroppingTheConnection) {
  constexpr std::size_t kPayload = kMaxPacketSize + 1024 * 1024;
  std::optional<Received> ack;
  bool closed = true;
  Harness h;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      conn.send(connack(0));
      std::string head = "\x32"s;  // PUBLISH, QoS 1
      std::size_t remaining = 2 + 5 + 2 + kPayload;
      while (remaining >= 0x80) {
        head += static_cast<char>((remaining & 0x7F) | 0x80);
        remaining >>= 7;
      }
      head += static_cast<char>(remaining);
      head += "\x00\x05" "big/x" "\x00\x09"s;
      conn.send(head);
      const std::string chunk(256 * 1024, 'x');
      for (std::size_t sent = 0; sent < kPayload; sent += chunk.size()) {
        conn.send(chunk.substr(0, std::min(chunk.size(), kPayload - sent)));
      }
      conn.send(publish_packet("after/y", "ok", 0, 0));
      ack = conn.next_of(PacketType::Puback);
      closed = conn.closed_by_peer(500ms);
    });
    h.start(fake.port());
    EXPECT_TRUE(h.events.wait_for("msg:after/y=ok q0", 20s)) << ::testing::PrintToString(h.events.items());
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->id, 9);
  EXPECT_FALSE(closed);
  EXPECT_EQ(h.events.count("oversize:big/x " + std::to_string(kPayload + 14)), 1);
  EXPECT_EQ(h.events.count("connected"), 1);
}

// Reconnection timing, on a clock the test moves. A case is a run of connections: how long the
// broker keeps each (by the clock) before it hangs up, and how long the client must then wait
// before its next attempt (0: at once). With a refusal code the broker refuses each one instead.
TEST(ClientClock, BackOffStepsItsCapAndItsResetAfterAStableConnection) {
  struct Conn {
    std::chrono::milliseconds uptime;
    std::chrono::milliseconds next_attempt_after;
  };
  struct Case {
    const char* name;
    std::uint8_t connack;
    std::vector<Conn> conns;
  } cases[] = {
      {"doubles from the minimum up to the cap", 0, {{0ms, 1s}, {0ms, 2s}, {0ms, 4s}, {0ms, 8s}, {0ms, 8s}}},
      {"a stable connection starts it over, the first attempt at once",
       0,
       {{0ms, 1s}, {0ms, 2s}, {5s, 0ms}, {0ms, 1s}, {0ms, 2s}}},
      {"a connection just short of stable keeps it growing", 0, {{0ms, 1s}, {4999ms, 2s}, {0ms, 4s}}},
      {"refusals before the first connection wait the first-retry interval", 5, {{0ms, 3s}, {0ms, 3s}, {0ms, 3s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Events events;   // what the client saw
    Events hang_up;  // the test's word to the broker, per connection
    std::atomic<bool> over{false};
    FakeBrokerSeries fake([&](FakeConn& conn, int n) {
      if (!conn.next()) return;
      conn.send(connack(c.connack));
      const std::string mine = "hang up " + std::to_string(n);
      // Until the test says so, the client leaves, or the case is over (a retry that the stop
      // overtook may still hold a connection then).
      while (c.connack == 0 && !over && !hang_up.wait_for(mine, 20ms)) {
        if (conn.closed_by_peer(1ms)) return;
      }
    });
    // Declared after the broker, so the case is over before the broker's thread is joined.
    struct Over {
      std::atomic<bool>& flag;
      ~Over() { flag = true; }
    } over_on_exit{over};
    IoPool io{2};
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = fake.port();
    o.client_id = "backoff-test";
    o.keep_alive = 0s;  // no pings: the retry is the only timer between connections
    o.connect_timeout = 60s;
    o.first_retry_interval = 3s;
    o.reconnect_min_delay = 1s;
    o.reconnect_max_delay = 8s;
    o.stable_after = 5s;
    o.clock = &clock;
    ClientHandlers h;
    h.on_connected = [&] { events.push("connected"); };
    h.on_connection_lost = [&](const Error&) { events.push("lost"); };
    h.on_connect_failed = [&](const Error&) { events.push("failed"); };
    auto client = Client::create(io.context(), o, h);
    client->start();
    const auto seen = [&](const std::string& e, std::size_t n) {
      return events.wait([&](const auto& items) { return std::count(items.begin(), items.end(), e) >= long(n); });
    };
    for (std::size_t i = 0; i < c.conns.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.connack == 0) {
        ASSERT_TRUE(seen("connected", i + 1));
        clock.advance(c.conns[i].uptime);
        hang_up.push("hang up " + std::to_string(i));
        ASSERT_TRUE(seen("lost", i + 1));
      } else {
        ASSERT_TRUE(seen("failed", i + 1));
      }
      if (c.conns[i].next_attempt_after == 0ms) continue;  // the next connection comes unbidden
      // Once the loss is reported the retry is the next timer to be set.
      ASSERT_TRUE(test::wait_until([&] { return clock.pending() == 1; }));
      EXPECT_EQ(*clock.next_due() - clock.steady_now(), c.conns[i].next_attempt_after);
      clock.advance(c.conns[i].next_attempt_after);
    }
    client->stop();
  }
}

// Keep-alive on a clock the test moves a second at a time (keep-alive 4 s: a tick a second, a
// PINGREQ after 3 s without sending; 2 s to answer it). After each step the test waits until the
// client has handled it: a tick ends by setting the next one, or the retry after a loss.
TEST(ClientClock, KeepAlivePingsAndADeadConnectionIsDetected) {
  struct Case {
    const char* name;
    bool answers;
    int steps;
    std::vector<int> pings_at;
    int lost_at;  // 0: never
  } cases[] = {
      {"answered pings keep the connection", true, 10, {3, 6, 9}, 0},
      {"an unanswered ping ends it after the ping time-out", false, 6, {3}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Events events;
    int pings = 0;
    {
      FakeBroker fake([&](FakeConn& conn) {
        ASSERT_TRUE(conn.next());
        conn.send(connack(0));
        while (auto r = conn.next(10s)) {
          if (r->type != PacketType::Pingreq) continue;
          ++pings;
          // The message after the answer tells the test that the answer has been read.
          if (c.answers) conn.send("\xd0\x00"s + publish_packet("ping/answered", std::to_string(pings), 0, 0));
        }
      });
      IoPool io{2};
      ClientOptions o;
      o.host = "127.0.0.1";
      o.port = fake.port();
      o.client_id = "keepalive-test";
      o.keep_alive = 4s;
      o.ping_timeout = 2s;
      o.stable_after = 60s;
      o.clock = &clock;
      ClientHandlers h;
      h.on_connected = [&] { events.push("connected"); };
      h.on_connection_lost = [&](const Error& e) { events.push("lost:" + e.text()); };
      h.on_message = [&](const Message& m) { events.push(std::string(m.topic) + "=" + std::string(m.payload)); };
      auto client = Client::create(io.context(), o, h);
      client->start();
      ASSERT_TRUE(events.wait_for("connected"));
      int answered = 0;
      for (int step = 1; step <= c.steps; ++step) {
        SCOPED_TRACE(step);
        clock.advance(1s);
        ASSERT_TRUE(test::wait_until([&] { return clock.pending() == 1; }));
        const bool lost = events.count("lost:брокер не отвечает на PINGREQ") > 0;
        EXPECT_EQ(lost, c.lost_at != 0 && step >= c.lost_at);
        if (c.answers && std::find(c.pings_at.begin(), c.pings_at.end(), step) != c.pings_at.end()) {
          EXPECT_TRUE(events.wait_for("ping/answered=" + std::to_string(++answered)));
        }
      }
      client->stop();
    }
    // The broker read everything up to the close.
    EXPECT_EQ(pings, static_cast<int>(c.pings_at.size()));
  }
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

// Publishes made by the handlers while a read batch is handled (the connect handler, a message
// handler) leave at the batch's end with its acknowledgements, in the order they were made, and
// each completes when the broker answers it.
TEST(ClientFakeBroker, PublishesFromHandlersLeaveInOrderWithTheBatchsAcknowledgements) {
  std::vector<std::string> seen;
  Events events;
  IoPool io{1};
  std::shared_ptr<Client> client;
  auto publish = [&](std::string topic) {
    client->publish(topic, "y", Qos::AtLeastOnce, Retain::No,
                    [&events, topic](Result<void> r) { events.push((r ? "done:" : "failed:") + topic); });
  };
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      std::string burst = connack(0);
      for (std::uint16_t i = 1; i <= 3; ++i) burst += publish_packet("b/" + std::to_string(i), "x", 1, i);
      conn.send(burst);
      while (seen.size() < 7) {
        auto r = conn.next();
        if (!r) break;
        if (r->type == PacketType::Puback) seen.push_back("puback " + std::to_string(r->id));
        if (r->type != PacketType::Publish) continue;
        seen.push_back("publish " + r->topic);
        std::string ack;
        encode_ack(ack, PacketType::Puback, r->id);
        conn.send(ack);
      }
      events.wait_for("done:r/3");
    });
    ClientOptions options;
    options.host = "127.0.0.1";
    options.port = fake.port();
    options.client_id = "fake-test";
    options.first_retry_interval = 60s;
    ClientHandlers handlers;
    handlers.on_connected = [&] { publish("hello"); };
    handlers.on_message = [&](const Message& m) { publish("r/" + std::string(m.topic.substr(2))); };
    client = Client::create(io.context(), std::move(options), std::move(handlers));
    client->start();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"publish hello", "puback 1", "publish r/1", "puback 2", "publish r/2",
                                            "puback 3", "publish r/3"}));
  for (const char* topic : {"hello", "r/1", "r/2", "r/3"}) EXPECT_EQ(events.count("done:"s + topic), 1) << topic;
  client->stop();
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

// A broker that takes the connection and then stops reading: what the kernel's buffers cannot
// hold waits in the client, up to a few MiB; commands beyond that fail at once, with a text
// that says why, while the connection itself stays up until the ping time-out would end it.
TEST(ClientFakeBroker, ABrokerThatStopsReadingBoundsTheWriteQueue) {
  std::promise<void> finished;
  FakeBroker fake([&](FakeConn& conn) {
    ASSERT_TRUE(conn.next());
    conn.send(connack(0));
    finished.get_future().wait_for(30s);
  });
  Harness h;
  ClientOptions o;
  o.keep_alive = 60s;  // no ping ends the connection during the test
  h.start(fake.port(), o);
  ASSERT_TRUE(h.events.wait_for("connected"));

  const std::string payload(64 * 1024, 'x');
  std::optional<Error> refused;
  std::size_t accepted = 0;
  // 64 MiB at most: far beyond the queue and any loopback socket buffers.
  for (int i = 0; i < 1024 && !refused; ++i) {
    h.client->publish("big", payload, Qos::AtMostOnce, Retain::No, [&](Result<void> r) {
      if (r) {
        ++accepted;
      } else {
        refused = r.error();
      }
    });
  }
  ASSERT_TRUE(refused) << accepted << " publishes of 64 KiB queued";
  EXPECT_EQ(refused->text(), "очередь отправки брокеру переполнена (больше 4 МБ): брокер не принимает данные");
  EXPECT_GT(accepted * payload.size(), 4u << 20);
  EXPECT_TRUE(h.client->connected());
  // Still stalled: commands keep being refused, each before its call returns. A write that the
  // kernel finished meanwhile may free the queue once more, but only once.
  int again = 0;
  bool refused_again = false;
  for (; again < 1024 && !refused_again; ++again) {
    h.client->publish("big", payload, Qos::AtMostOnce, Retain::No, [&](Result<void> r) { refused_again = !r; });
  }
  EXPECT_TRUE(refused_again);
  EXPECT_LE((again - 1) * payload.size(), (4u << 20) + payload.size());
  h.client->stop();
  finished.set_value();
}

}  // namespace
}  // namespace dororiruvi::mqtt
