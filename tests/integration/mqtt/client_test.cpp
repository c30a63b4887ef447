// The client against fake brokers: plain TCP listeners on 127.0.0.1 that speak exactly the bytes
// a test needs, including the ones no real broker sends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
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

// A broker that drops every connection right after CONNACK: attempts stay a second or more
// apart, and the back-off keeps growing because no connection lasted.
TEST(ClientFakeBroker, ShortLivedConnectionsDoNotCauseAReconnectionStorm) {
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listen_fd, 16), 0);
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<std::chrono::steady_clock::time_point> accepted;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd pfd{listen_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      accepted.push_back(std::chrono::steady_clock::now());
      FakeConn conn(fd);
      if (conn.next(2s)) conn.send(connack(0));
      ::close(fd);
    }
  });
  {
    Harness h;
    ClientOptions o;
    o.first_retry_interval = 1s;
    h.start(ntohs(addr.sin_port), o);
    std::this_thread::sleep_for(4500ms);
    h.client->stop();
  }
  done = true;
  acceptor.join();
  ::close(listen_fd);
  // At 0 s, 1 s, 3 s (back-off 1, 2, 4 s ...); a storm would be hundreds.
  ASSERT_GE(accepted.size(), 2u);
  EXPECT_LE(accepted.size(), 4u);
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    EXPECT_GE(accepted[i] - accepted[i - 1], 900ms) << i;
  }
  if (accepted.size() >= 3) {
    EXPECT_GE(accepted[2] - accepted[1], 1800ms);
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
  // Still stalled: the next one is refused as well, before this call returns.
  bool again = false;
  h.client->publish("big", payload, Qos::AtMostOnce, Retain::No, [&](Result<void> r) { again = !r; });
  EXPECT_TRUE(again);
  h.client->stop();
  finished.set_value();
}

}  // namespace
}  // namespace dororiruvi::mqtt
