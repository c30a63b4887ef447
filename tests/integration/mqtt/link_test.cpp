// The link against a real mosquitto: service topics, scenario subscriptions, reconnection,
// credentials; and against a fake broker where only one can show the behaviour.

#include "mqtt/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/io.h"
#include "integration/mqtt/events.h"
#include "integration/mqtt/fake_broker.h"
#include "mqtt/client.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi::mqtt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigTopic = "demo/v1/client/configs/controllers";

LinkSettings settings_for(const std::string& broker, std::string user = {}, std::string password = {}) {
  return LinkSettings{broker, "test", std::move(user), std::move(password), "demo"};
}

std::string message_event(const char* who, std::string_view topic, std::string_view payload, bool retained) {
  return std::string(who) + ":" + std::string(topic) + "=" + std::string(payload) + (retained ? " retained" : "");
}

// A link with every handler writing to `events`:
//   "status:1:" / "status:0:ERROR", "config:PAYLOAD", "device:DEVICE|PROPERTY|PAYLOAD[ retained]".
struct LinkHarness {
  LinkHarness() = default;
  // The connection's timings (back-off, keep-alive) follow `clock`, which must outlive the harness.
  explicit LinkHarness(ManualClock* clock) : link(io.context(), handlers(), clock) {}

  Events events;
  IoPool io{2};
  Link link{io.context(), handlers()};

  LinkHandlers handlers() {
    LinkHandlers h;
    h.on_warning = [this](std::string_view text) { events.push("warning:" + std::string(text)); };
    h.on_config = [this](std::string_view payload) { events.push("config:" + std::string(payload)); };
    h.on_device = [this](std::string_view device, std::string_view property, std::string_view payload, bool retained) {
      events.push("device:" + std::string(device) + "|" + std::string(property) + "|" + std::string(payload) +
                  (retained ? " retained" : ""));
    };
    h.on_status = [this](const Status& s) {
      events.push(std::string("status:") + (s.connected ? "1:" : "0:") + s.error);
    };
    return h;
  }

  std::function<void()> subscribe(const std::string& filter, const char* who) {
    auto cancel = link.subscribe_topic(filter, [this, who](std::string_view topic, std::string_view payload, bool retained) {
      events.push(message_event(who, topic, payload, retained));
    });
    EXPECT_TRUE(cancel) << (cancel ? "" : cancel.error().text());
    return cancel ? *cancel : [] {};
  }

  int connections() const { return count_prefix("status:1:"); }
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events.items()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  bool wait_connections(int n, std::chrono::milliseconds timeout = 15s) {
    return events.wait([&](const auto& items) {
      int c = 0;
      for (const auto& e : items) c += e == "status:1:";
      return c >= n;
    }, timeout);
  }
};

// A plain second client that publishes and records what it receives.
struct Peer {
  Events events;
  std::shared_ptr<Client> client;

  Peer(boost::asio::io_context& io, int port, std::string id = "peer") {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    o.client_id = std::move(id);
    o.reconnect_min_delay = 200ms;
    ClientHandlers h;
    h.on_connected = [this] { events.push("connected"); };
    h.on_message = [this](const Message& m) { events.push(message_event("peer", m.topic, m.payload, m.retained)); };
    client = Client::create(io, std::move(o), std::move(h));
    client->start();
    EXPECT_TRUE(events.wait_for("connected"));
  }
  ~Peer() { client->stop(); }

  void publish(std::string_view topic, std::string_view payload, Retain retain = Retain::No) {
    auto r = client->publish_and_wait(topic, payload, Qos::AtLeastOnce, retain, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
  void subscribe(std::string_view filter) {
    auto r = client->subscribe_and_wait(filter, Qos::AtLeastOnce, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
};

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

using test::wait_until;

TEST(LinkBroker, ServiceTopicsCommandsAndRetainedFlag) {
  test::Broker broker;
  LinkHarness h;
  Peer peer(h.io.context(), broker.port());
  // Stored before the link connects, so the broker replays them as retained.
  peer.publish("demo/v1/server/devices/relay_1/State", "1", Retain::Yes);
  peer.publish(kConfigTopic, R"({"controllers":[]})", Retain::Yes);

  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  EXPECT_TRUE(h.events.wait_for("device:relay_1|State|1 retained"));
  EXPECT_TRUE(h.events.wait_for(R"(config:{"controllers":[]})"));

  Status st = h.link.status();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.broker, broker.address());
  EXPECT_EQ(st.prefix, "demo");
  EXPECT_TRUE(st.error.empty());

  // Live values, a property with "/" in it, and a topic with no property that is ignored; the
  // marker comes last on the same connection, so once it is in the ignored one had its chance.
  peer.publish("demo/v1/server/devices/relay_1/State", "0");
  peer.publish("demo/v1/server/devices/dev/a/b", "42");
  peer.publish("demo/v1/server/devices/relay_1", "ignored");
  peer.publish("demo/v1/server/devices/marker/x", "end");
  ASSERT_TRUE(h.events.wait_for("device:marker|x|end"));
  EXPECT_EQ(h.events.count("device:relay_1|State|0"), 1);
  EXPECT_EQ(h.events.count("device:dev|a/b|42"), 1);
  for (const auto& e : h.events.items()) EXPECT_EQ(e.find("ignored"), std::string::npos) << e;

  // Commands and raw publications reach the broker at QoS 1 with the retain flag kept.
  peer.subscribe("demo/v1/client/devices/#");
  peer.subscribe("free/#");
  ASSERT_TRUE(h.link.publish("relay_1", "State", "1", Retain::No));
  ASSERT_TRUE(h.link.publish_raw("free/x", "hello", Retain::Yes));
  EXPECT_TRUE(peer.events.wait_for("peer:demo/v1/client/devices/relay_1/State=1"));
  EXPECT_TRUE(peer.events.wait_for("peer:free/x=hello"));
  Peer late(h.io.context(), broker.port(), "late");
  late.subscribe("free/#");
  EXPECT_TRUE(late.events.wait_for("peer:free/x=hello retained"));

  // The asynchronous form, as io threads use it.
  std::promise<Result<void>> done;
  h.link.publish_raw_async("free/y", "async", Retain::No, [&](Result<void> r) { done.set_value(std::move(r)); });
  EXPECT_TRUE(done.get_future().get());
  EXPECT_TRUE(peer.events.wait_for("peer:free/y=async"));
}

// Commands from worker threads leave straight from the caller's thread while nothing is being
// written, and through the loop otherwise; a burst from two threads mixes both ways. Each
// thread's commands must reach the broker in the order sent, and each completion run once.
TEST(LinkBroker, BurstOfAsyncCommandsKeepsOrderAndAnswersEachOnce) {
  test::Broker broker;
  LinkHarness h;
  Peer peer(h.io.context(), broker.port());
  peer.subscribe("demo/v1/client/devices/#");
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));

  constexpr int kPerThread = 400;  // both together stay under the broker's queue of 1000 per client
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  auto burst = [&](const char* device) {
    for (int i = 0; i < kPerThread; ++i) {
      h.link.publish_async(device, "State", std::to_string(i), Retain::No, [&](Result<void> r) { (r ? ok : failed)++; });
    }
  };
  std::thread a(burst, "dev_a");
  std::thread b(burst, "dev_b");
  a.join();
  b.join();
  ASSERT_TRUE(wait_until([&] { return ok + failed == 2 * kPerThread; }, 20s));
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(peer.events.wait([](const auto& items) { return items.size() >= 2 * kPerThread + 1; }, 20s));
  std::map<std::string, int> next;
  for (const auto& e : peer.events.items()) {
    const auto eq = e.find('=');
    if (e.rfind("peer:demo/v1/client/devices/", 0) != 0 || eq == std::string::npos) continue;
    const std::string topic = e.substr(0, eq);
    EXPECT_EQ(e.substr(eq + 1), std::to_string(next[topic]++)) << topic;
  }
  EXPECT_EQ(next["peer:demo/v1/client/devices/dev_a/State"], kPerThread);
  EXPECT_EQ(next["peer:demo/v1/client/devices/dev_b/State"], kPerThread);
}

TEST(LinkBroker, SubscriptionsAreSharedPerFilter) {
  test::Broker broker;
  LinkHarness h;
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  Peer peer(h.io.context(), broker.port());

  auto cancel1 = h.subscribe("x/+", "h1");
  auto cancel2 = h.subscribe("x/+", "h2");
  EXPECT_EQ(count_of(broker.log(), "\tx/+ (QoS 0)"), 1) << broker.log();

  peer.publish("x/a", "1");
  EXPECT_TRUE(h.events.wait_for("h1:x/a=1"));
  EXPECT_TRUE(h.events.wait_for("h2:x/a=1"));

  cancel1();
  peer.publish("x/b", "2");
  EXPECT_TRUE(h.events.wait_for("h2:x/b=2"));
  EXPECT_EQ(h.events.count("h1:x/b=2"), 0);
  EXPECT_EQ(count_of(broker.log(), "Received UNSUBSCRIBE"), 0);

  cancel2();
  EXPECT_TRUE(wait_until([&] { return count_of(broker.log(), "Received UNSUBSCRIBE") == 1; }));
  cancel2();  // a second call changes nothing
  peer.publish("x/c", "3");
  peer.publish("demo/v1/server/devices/marker/x", "end");
  ASSERT_TRUE(h.events.wait_for("device:marker|x|end"));
  EXPECT_EQ(h.events.count("h2:x/c=3"), 0);
  EXPECT_EQ(count_of(broker.log(), "Received UNSUBSCRIBE"), 1);

  // A filter the broker would drop the connection over is refused here and never kept.
  auto bad = h.link.subscribe_topic("x/#/y", [](auto, auto, bool) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "подписка на x/#/y: недопустимый фильтр");
  EXPECT_FALSE(h.link.publish_raw("x/+", "v", Retain::No));
  EXPECT_TRUE(h.link.status().connected);

  // A handler may cancel itself and subscribe anew from inside its call.
  std::function<void()> self_cancel;
  std::mutex mu;
  auto r = h.link.subscribe_topic("y", [&](std::string_view, std::string_view payload, bool) {
    std::lock_guard lock(mu);
    if (self_cancel) self_cancel();
    h.link.subscribe_topic("z", [&](std::string_view, std::string_view p, bool) { h.events.push("z:" + std::string(p)); });
    h.events.push("y:" + std::string(payload));
  });
  ASSERT_TRUE(r);
  {
    std::lock_guard lock(mu);
    self_cancel = *r;
  }
  peer.publish("y", "go");
  EXPECT_TRUE(h.events.wait_for("y:go"));
  EXPECT_TRUE(wait_until([&] { return count_of(broker.log(), "\tz (QoS 0)") == 1; }));
  peer.publish("z", "there");
  EXPECT_TRUE(h.events.wait_for("z:there"));
}

// Waits until the link has set its retry, then moves the clock to it. True when the retry came
// after `expected`.
bool move_to_the_retry(ManualClock& clock, std::chrono::milliseconds expected) {
  // Once the failure or loss is reported, the retry is the link's one timer.
  if (!wait_until([&] { return clock.pending() == 1; })) return false;
  const auto wait = *clock.next_due() - clock.steady_now();
  clock.advance(wait);
  return wait == expected;
}

TEST(LinkBroker, ReconnectsAndRestoresEverySubscription) {
  test::Broker broker;
  ManualClock clock;
  LinkHarness h(&clock);
  auto early = h.subscribe("pre/#", "early");  // before any start: recorded, sent on connection
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  // The status comes as the subscriptions leave; a peer's message may still reach the broker
  // before they do, so the peer waits until the broker has taken them.
  const auto subscribed = [&broker](const char* line, int n) {
    return wait_until([&] { return count_of(broker.log(), line) >= n; });
  };
  ASSERT_TRUE(subscribed("\tpre/# (QoS 0)", 1));
  {
    Peer peer(h.io.context(), broker.port());
    peer.publish("pre/1", "a");
    EXPECT_TRUE(h.events.wait_for("early:pre/1=a"));
  }

  broker.kill();
  ASSERT_TRUE(h.events.wait([](const auto& items) {
    return !items.empty() && items.back().rfind("status:0:", 0) == 0 && items.back() != "status:0:";
  }));
  EXPECT_FALSE(h.link.status().connected);
  EXPECT_FALSE(h.link.status().error.empty());

  // While the broker is down a command fails at once instead of waiting.
  auto before = std::chrono::steady_clock::now();
  auto r = h.link.publish("relay_1", "State", "1", Retain::No);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет связи с брокером");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  auto late = h.subscribe("late/#", "late");  // succeeds at once, subscribed on reconnection

  broker.start();
  // The connection was not up for the stable time, so the first step of the back-off.
  EXPECT_TRUE(move_to_the_retry(clock, 1s));
  ASSERT_TRUE(h.wait_connections(2));
  EXPECT_GE(h.events.count("status:0:переподключение…"), 1);
  // The restored filters go in the order they sort, after the link's own two.
  ASSERT_TRUE(subscribed("\tlate/# (QoS 0)", 1));
  ASSERT_TRUE(subscribed("\tpre/# (QoS 0)", 2));

  Peer peer(h.io.context(), broker.port(), "peer2");
  peer.subscribe("demo/v1/client/devices/#");
  peer.publish("demo/v1/server/devices/relay_1/State", "1");
  peer.publish(kConfigTopic, "{}");
  peer.publish("pre/2", "b");
  peer.publish("late/1", "c");
  EXPECT_TRUE(h.events.wait_for("device:relay_1|State|1")) << ::testing::PrintToString(h.events.items());
  EXPECT_TRUE(h.events.wait_for("config:{}"));
  EXPECT_TRUE(h.events.wait_for("early:pre/2=b"));
  EXPECT_TRUE(h.events.wait_for("late:late/1=c"));
  ASSERT_TRUE(h.link.publish("relay_1", "State", "0", Retain::No));
  EXPECT_TRUE(peer.events.wait_for("peer:demo/v1/client/devices/relay_1/State=0"));

  // The status went connected → not connected (with the cause) → reconnecting → connected.
  auto items = h.events.items();
  std::vector<std::string> statuses;
  for (const auto& e : items) {
    if (e.rfind("status:", 0) == 0 && (statuses.empty() || statuses.back() != e)) statuses.push_back(e);
  }
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses[0], "status:0:");
  EXPECT_EQ(statuses[1], "status:1:");
  EXPECT_NE(statuses[2], "status:0:переподключение…");
  EXPECT_EQ(statuses[3], "status:0:переподключение…");
  EXPECT_EQ(statuses.back(), "status:1:");
}

TEST(LinkBroker, FirstConnectionIsRetriedUntilTheBrokerComesUp) {
  test::Broker broker;
  broker.kill();
  ManualClock clock;
  LinkHarness h(&clock);
  h.link.start(settings_for(broker.address()));
  // The first attempt's failure shows in the status; the retries after it keep quiet.
  ASSERT_TRUE(h.events.wait([](const auto& items) {
    return items.size() >= 2 && items[1].rfind("status:0:подключение к брокеру 127.0.0.1:", 0) == 0;
  })) << ::testing::PrintToString(h.events.items());
  broker.start();
  EXPECT_TRUE(move_to_the_retry(clock, 5s));
  EXPECT_TRUE(h.wait_connections(1));
  EXPECT_EQ(h.count_prefix("status:0:переподключение…"), 0);
}

TEST(LinkBroker, CredentialsAndRefusals) {
  test::Broker broker({.users = {{"hub", "secret"}}});

  LinkHarness good;
  good.link.start(settings_for(broker.address(), "hub", "secret"));
  EXPECT_TRUE(good.wait_connections(1));

  // mosquitto refuses both a wrong password and a missing user name with code 5.
  for (auto [user, password] : {std::pair{"hub", "wrong"}, std::pair{"", ""}}) {
    LinkHarness bad;
    bad.link.start(settings_for(broker.address(), user, password));
    std::string expect = "status:0:" + connack_error_text(5);
    EXPECT_TRUE(bad.events.wait_for(expect)) << ::testing::PrintToString(bad.events.items());
    EXPECT_EQ(bad.link.status().error, connack_error_text(5));
    EXPECT_FALSE(bad.link.status().connected);
  }
}

TEST(LinkBroker, TwoStartsLeaveOneConnection) {
  test::Broker broker;
  LinkHarness h;
  h.link.start(settings_for(broker.address()));
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));

  // Every client id the broker saw from us, and which of them are still connected.
  auto live_ids = [&] {
    std::string log = broker.log();
    std::set<std::string> ids;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(" as test-");
      if (line.find("New client connected") == std::string::npos || at == std::string::npos) continue;
      auto start = at + 4;
      ids.insert(line.substr(start, line.find(' ', start) - start));
    }
    std::set<std::string> live;
    for (const auto& id : ids) {
      bool gone = log.find("Client " + id + " disconnected") != std::string::npos ||
                  log.find("Client " + id + " closed its connection") != std::string::npos ||
                  log.find("client " + id + ", disconnecting") != std::string::npos;
      if (!gone) live.insert(id);
    }
    return live;
  };
  EXPECT_TRUE(wait_until([&] { return live_ids().size() == 1; })) << broker.log();
  EXPECT_TRUE(h.link.status().connected);

  // A stop leaves the status alone and publishing fails at once.
  h.link.stop();
  EXPECT_TRUE(wait_until([&] { return live_ids().empty(); })) << broker.log();
  auto r = h.link.publish_raw("t", "v", Retain::No);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет связи с брокером");
}

// The way the service stops: the link, then at once the loop under it. The loop is busy when
// the stop comes, so a goodbye left to it in the background would never be sent.
TEST(LinkBroker, StopSaysGoodbyeBeforeTheLoopEnds) {
  test::Broker broker;
  LinkHarness h;
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(h.io.context(), [] { std::this_thread::sleep_for(20ms); });
  }
  h.link.stop();
  h.io.stop();
  EXPECT_TRUE(wait_until([&] { return count_of(broker.log(), "Received DISCONNECT from test-") == 1; }))
      << broker.log();
}

// A cancel of a filter's last handler racing a new handler for the same filter: whichever way
// it goes, the broker must end up subscribed, since the table holds a handler.
TEST(LinkBroker, CancelRacingSubscribeLeavesTheFilterSubscribed) {
  constexpr int kRounds = 300;
  test::Broker broker;
  LinkHarness h;
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  std::vector<std::function<void()>> keep;
  for (int i = 0; i < kRounds; ++i) {
    std::string filter = "race/" + std::to_string(i);
    auto first = h.link.subscribe_topic(filter, [](auto, auto, bool) {});
    ASSERT_TRUE(first);
    std::atomic<int> ready{0};
    auto go = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread canceller([&] {
      go();
      (*first)();
    });
    go();
    keep.push_back(h.subscribe(filter, "h"));
    canceller.join();
  }
  Peer peer(h.io.context(), broker.port());
  for (int i = 0; i < kRounds; ++i) peer.publish("race/" + std::to_string(i), "v");
  peer.publish("demo/v1/server/devices/marker/x", "end");
  ASSERT_TRUE(h.events.wait_for("device:marker|x|end"));
  int missing = 0;
  for (int i = 0; i < kRounds; ++i) {
    missing += h.events.count("h:race/" + std::to_string(i) + "=v") != 1;
  }
  EXPECT_EQ(missing, 0);
}

// A retained message over the size limit on the devices' wildcard used to drop the connection
// at every replay: now it is skipped, the user hears of it once per topic, and values flow.
TEST(LinkBroker, OversizeRetainedMessageIsSkippedOnce) {
  test::Broker broker;
  std::string big = broker.dir() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(kMaxPacketSize + 1024, 'x');
  }
  auto pub = [&](const std::string& topic, bool retain) {
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t " + topic + " -f " +
                      big + (retain ? " -r" : "");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  pub("demo/v1/server/devices/big/x", true);

  LinkHarness h;
  h.link.start(settings_for(broker.address()));
  ASSERT_TRUE(h.wait_connections(1));
  ASSERT_TRUE(h.events.wait([](const auto& items) {
    for (const auto& e : items) {
      if (e.rfind("warning:", 0) == 0) return true;
    }
    return false;
  }, 20s));
  pub("demo/v1/server/devices/big/x", false);
  pub("other/big", false);  // not subscribed: never reaches us
  Peer peer(h.io.context(), broker.port());
  peer.publish("demo/v1/server/devices/marker/x", "end");
  ASSERT_TRUE(h.events.wait_for("device:marker|x|end", 20s));
  EXPECT_EQ(h.count_prefix("warning:"), 1);
  EXPECT_EQ(h.count_prefix("warning:сообщение в demo/v1/server/devices/big/x ("), 1)
      << ::testing::PrintToString(h.events.items());
  EXPECT_EQ(h.connections(), 1);
  EXPECT_EQ(h.count_prefix("device:big|"), 0);
  EXPECT_TRUE(h.link.status().connected);
}

TEST(LinkBroker, BadBrokerAddressShowsInTheStatus) {
  LinkHarness h;
  h.link.start(settings_for("http://127.0.0.1:1883"));
  EXPECT_FALSE(h.link.status().connected);
  EXPECT_FALSE(h.link.status().error.empty());
  EXPECT_EQ(h.events.items().back(), "status:0:" + h.link.status().error);
}

// mosquitto grants every well-formed filter (its ACLs act on delivery), so the refusal comes
// from a fake broker that answers 0x80 for one filter.
TEST(LinkFakeBroker, RefusedSubscriptionKeepsNoHandler) {
  int closed_subscribes = 0;
  LinkHarness h;
  {
    FakeBroker fake([&](FakeConn& conn) {
      ASSERT_TRUE(conn.next());
      conn.send(connack(0));
      while (auto r = conn.next(10s)) {
        std::string reply;
        if (r->type == PacketType::Subscribe) {
          bool refuse = r->filters.at(0) == "closed/#";
          closed_subscribes += refuse;
          encode_suback(reply, r->id, std::string(1, refuse ? '\x80' : '\x00'));
        } else if (r->type == PacketType::Unsubscribe) {
          encode_ack(reply, PacketType::Unsuback, r->id);
        } else if (r->type == PacketType::Disconnect) {
          return;
        }
        if (!reply.empty()) conn.send(reply);
      }
    });
    h.link.start(settings_for("127.0.0.1:" + std::to_string(fake.port())));
    ASSERT_TRUE(h.wait_connections(1));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = h.link.subscribe_topic("closed/#", [](auto, auto, bool) {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "подписка на closed/#: брокер отклонил подписку");
    }
    EXPECT_TRUE(h.link.subscribe_topic("open/#", [](auto, auto, bool) {}));
    h.link.stop();
  }
  // The handler was not kept: the second attempt was a new filter and asked the broker again.
  EXPECT_EQ(closed_subscribes, 2);
}

TEST(LinkFakeBroker, UnconfirmedPublishTimesOut) {
  FakeBroker fake([](FakeConn& conn) {
    ASSERT_TRUE(conn.next());
    conn.send(connack(0));
    // Never acknowledge anything; hold the line until the client leaves.
    conn.closed_by_peer(15s);
  });
  LinkHarness h;
  h.link.start(settings_for("127.0.0.1:" + std::to_string(fake.port())));
  ASSERT_TRUE(h.wait_connections(1));
  auto r = h.link.publish("relay_1", "State", "1", Retain::No);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "таймаут публикации в demo/v1/client/devices/relay_1/State");

  // The asynchronous form: every unanswered command reports its time-out once, oldest first.
  std::mutex mu;
  std::vector<std::string> reports;
  for (const char* device : {"relay_1", "relay_2", "relay_3"}) {
    h.link.publish_async(device, "State", "1", Retain::No, [&](Result<void> sent) {
      std::lock_guard lock(mu);
      reports.push_back(sent ? std::string("ok") : sent.error().text());
    });
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return reports.size() >= 3;
  }, 10s));
  // The stop fails every command the client still holds, before it returns: a command whose
  // time-out was reported must not be reported again now.
  h.link.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"таймаут публикации в demo/v1/client/devices/relay_1/State",
                                               "таймаут публикации в demo/v1/client/devices/relay_2/State",
                                               "таймаут публикации в demo/v1/client/devices/relay_3/State"}));
}

}  // namespace
}  // namespace dororiruvi::mqtt
