// The hub against a real mosquitto: configuration documents become the catalogue, device values
// become "value" events and, past the de-duplication window, device events for the scenarios;
// commands go out on the client topics and are remembered; the journal ring keeps its limit.

#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/io.h"
#include "config/config.h"
#include "devices/devices.h"
#include "engine/block_types.h"
#include "engine/engine.h"
#include "engine/env.h"
#include "integration/mqtt/events.h"
#include "mqtt/client.h"
#include "state/state.h"
#include "store/store.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi::app {
namespace {

using namespace std::chrono_literals;

// Counts the device events that reach scenarios: a trigger watching probe/State.
std::atomic<int> g_fired{0};

class ProbeTrigger : public engine::Block, public engine::Trigger {
 public:
  engine::Outputs process(engine::Runtime&, int, engine::Msg&) override { return {}; }
  std::vector<std::string> watch() const override { return {"probe/State"}; }
  std::optional<engine::Msg> fire(engine::Runtime&, const engine::DeviceEvent&) override {
    ++g_fired;
    return std::nullopt;
  }
};

void register_probe() {
  engine::block_types().clear();
  engine::block_types().register_type(
      engine::BlockTypeInfo{.type = "probe", .title = "Проба", .category = "trigger", .inputs = 0},
      [](const model::Node&) -> Result<std::unique_ptr<engine::Block>> { return std::make_unique<ProbeTrigger>(); });
}

constexpr const char* kConfig = R"({"ZidodAzoControllerList":[{"Id":"c1","Name":"Щит","RelayDeviceList":[
  {"Id":"relay_1","Name":"Свет в зале"},{"Id":"relay_2","Name":""}],"SwitchDeviceList":[{"Id":"sw_1","Name":"Кнопка"}],
  "ModbusDeviceList":[{"Id":"mb_1","Name":"Счётчик"}]}]})";

using test::wait_until;

struct Harness {
  explicit Harness(int dedupe_ms = 120, int log_limit = 500) {
    register_probe();
    g_fired = 0;
    char tmpl[] = "/tmp/dr-app-XXXXXX";
    dir = mkdtemp(tmpl);
    config::Config c = config::default_config();
    c.mqtt.broker = broker.address();
    c.dedupe_ms = dedupe_ms;
    c.log_limit = log_limit;
    settings = config::Settings::from_config(dir + "/config.yaml", c);
    scenarios = std::move(*store::ScenarioStore::open(dir + "/data"));
    model::Scenario s;
    s.name = "Проба";
    s.enabled = true;
    s.nodes.push_back(model::Node{.id = "p", .type = "probe"});
    EXPECT_TRUE(scenarios->save(s));
    hub = App::create(settings, *scenarios, dir + "/data", io);
    sub = hub->subscribe();
    hub->start();
    peer_connect();
    EXPECT_TRUE(wait_until([&] { return hub->status_json()["connected"].get<bool>(); }, 10s));
    // "connected" means the hub's subscriptions are on their way, not yet in the broker's
    // table: a value that comes back through the hub proves they are.
    EXPECT_TRUE(wait_until([&] {
      value("warmup", "1");
      return hub->values().get("warmup", "State").has_value();
    }, 10s));
  }
  ~Harness() {
    sub.cancel();
    peer->stop();
    if (hub) hub->stop();
    io.stop();
    std::system(("rm -rf " + dir).c_str());
  }

  void peer_connect() {
    mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(broker.port());
    o.client_id = "peer";
    mqtt::ClientHandlers h;
    h.on_connected = [this] { peer_events.push("connected"); };
    h.on_message = [this](const mqtt::Message& m) {
      peer_events.push(std::string(m.topic) + "=" + std::string(m.payload));
    };
    peer = mqtt::Client::create(io.context(), o, h);
    peer->start();
    EXPECT_TRUE(peer_events.wait_for("connected"));
  }
  void send(const std::string& topic, std::string_view payload) {
    auto r = peer->publish_and_wait(topic, payload, mqtt::Qos::AtLeastOnce, mqtt::Retain::No, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
  void value(const std::string& device, std::string_view payload) {
    send("demo/v1/server/devices/" + device + "/State", payload);
  }

  // Live events of one type seen so far (drains the queue into `seen`); "value" events of the
  // warm-up device are left out.
  std::vector<Json> events(const std::string& type) {
    for (const auto& text : sub.queue->drain()) seen.push_back(*parse_json(*text));
    std::vector<Json> out;
    for (const auto& e : seen) {
      if (e["type"] != type) continue;
      if (type == "value" && e["data"]["deviceId"] == "warmup") continue;
      out.push_back(e.contains("data") ? e["data"] : Json());
    }
    return out;
  }

  test::Broker broker;
  std::string dir;
  IoPool io{2};
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<store::ScenarioStore> scenarios;
  std::unique_ptr<App> hub;
  Subscription sub;
  std::shared_ptr<mqtt::Client> peer;
  mqtt::Events peer_events;
  std::vector<Json> seen;
};

// The catalogue as a tree, member by member, the way it was built before it was written as text.
Json device_tree(const App& hub, const devices::Device& dev) {
  Json j = devices::to_json(dev);
  auto seen = hub.values().seen_properties(dev.id);
  if (!seen.empty()) {
    Json vals = Json::object();
    for (const auto& p : seen) {
      if (auto v = hub.values().get(dev.id, p)) vals[p] = state::to_json(*v);
    }
    j["seen"] = seen;
    if (!vals.empty()) j["values"] = std::move(vals);
  }
  return j;
}

Json catalogue_tree(const App& hub, std::string_view config) {
  const auto reg = *devices::parse(config);
  Json j = Json::object();
  Json& controllers = j["controllers"] = Json::array();
  for (const auto& c : reg->controllers()) controllers.push_back(devices::to_json(c));
  std::set<std::string, std::less<>> known;
  Json devs = Json::array();
  for (const auto& d : reg->devices()) {
    known.insert(d->id);
    devs.push_back(device_tree(hub, *d));
  }
  j["devices"] = devs.empty() ? Json(nullptr) : std::move(devs);
  Json& groups = j["groups"] = Json::array();
  for (const auto& g : devices::groups()) groups.push_back(devices::to_json(g));
  std::set<std::string, std::less<>> extra_ids;
  for (const auto& v : hub.values().snapshot()) {
    if (!known.contains(v.device_id)) extra_ids.insert(v.device_id);
  }
  Json extra = Json::array();
  for (const auto& id : extra_ids) {
    devices::Device d;
    d.id = id;
    d.name = id;
    d.group_title = "Не описано в конфигурации";
    d.slug = "unknown";
    d.icon = "▪";
    d.accent = "#64748b";
    d.supported = true;
    extra.push_back(device_tree(hub, d));
  }
  j["extra"] = extra.empty() ? Json(nullptr) : std::move(extra);
  j["prefix"] = "demo";
  j["hash"] = reg->hash();
  return j;
}

Json values_tree(const App& hub) {
  Json list = Json::array();
  for (const auto& v : hub.values().snapshot()) list.push_back(state::to_json(v));
  return list;
}

TEST(Hub, ConfigurationBecomesTheCatalogueOnce) {
  Harness h;
  EXPECT_FALSE(h.hub->raw_config());
  EXPECT_TRUE(h.hub->catalog_json()["devices"].is_null());

  h.value("ghost_1", "1");  // reports before it is described: an extra device
  h.send("demo/v1/client/configs/controllers", kConfig);
  ASSERT_TRUE(wait_until([&] { return h.events("devices").size() == 1; }));
  h.send("demo/v1/client/configs/controllers", kConfig);  // a retained repeat
  ASSERT_TRUE(wait_until([&] { return h.hub->raw_config().has_value(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.events("devices").size(), 1u);
  EXPECT_EQ(*h.hub->raw_config(), kConfig);

  const Json cat = h.hub->catalog_json();
  std::vector<std::string> ids;
  for (const auto& d : cat["devices"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"mb_1", "relay_1", "relay_2", "sw_1"}));
  EXPECT_EQ(cat["hash"].get<std::string>().size(), 40u);
  EXPECT_EQ(cat["groups"].size(), 23u);
  EXPECT_EQ(cat["prefix"], "demo");
  ASSERT_EQ(cat["extra"].size(), 2u);  // ghost_1 and the harness's warm-up device
  const Json& ghost = cat["extra"][0];
  EXPECT_EQ(ghost["id"], "ghost_1");
  EXPECT_EQ(ghost["slug"], "unknown");
  EXPECT_EQ(ghost["groupTitle"], "Не описано в конфигурации");
  EXPECT_EQ(ghost["seen"], Json::array({"State"}));
  EXPECT_EQ(ghost["values"]["State"]["raw"], "1");

  // The text is what a document tree of the catalogue would have written, byte for byte.
  h.value("relay_1", "<on> & 1,5");
  ASSERT_TRUE(wait_until([&] { return h.hub->values().get("relay_1", "State").has_value(); }));
  EXPECT_EQ(h.hub->catalog_text(), json_text(catalogue_tree(*h.hub, kConfig)));
  EXPECT_EQ(h.hub->values_text(), json_text(values_tree(*h.hub)));

  int received = 0;
  for (const auto& e : h.events("log")) received += e["text"] == "получена конфигурация: контроллеров — 1, устройств — 4";
  EXPECT_EQ(received, 1);

  EXPECT_EQ(h.hub->env().device_name("relay_1"), "Свет в зале");
  EXPECT_EQ(h.hub->env().device_name("relay_2"), "relay_2");  // known, named after its id
  EXPECT_EQ(h.hub->env().device_name("nobody"), "nobody");
}

TEST(Hub, BrokenConfigurationKeepsTheRegistry) {
  Harness h;
  h.send("demo/v1/client/configs/controllers", kConfig);
  ASSERT_TRUE(wait_until([&] { return h.events("devices").size() == 1; }));
  h.send("demo/v1/client/configs/controllers", "[1,2");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : h.events("log")) {
      if (e["level"] == "error" && e["text"].get<std::string>().starts_with("конфигурация контроллеров не разобрана: ")) return true;
    }
    return false;
  }));
  EXPECT_EQ(h.hub->catalog_json()["devices"].size(), 4u);
  EXPECT_EQ(*h.hub->raw_config(), kConfig);
}

TEST(Hub, RepeatedValuesAreDeduplicatedForScenariosOnly) {
  Harness h;
  h.value("probe", "1");
  ASSERT_TRUE(wait_until([&] { return g_fired == 1; }));
  // Each value is read off the queue before the next comes, which would otherwise take the
  // place of the one still waiting there.
  ASSERT_TRUE(wait_until([&] { return h.events("value").size() == 1; }));
  h.value("probe", "1");  // same text within 120 ms: broadcast, not dispatched
  ASSERT_TRUE(wait_until([&] { return h.events("value").size() == 2; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(g_fired, 1);
  h.value("probe", "1");  // same text, 250 ms later
  ASSERT_TRUE(wait_until([&] { return g_fired == 2; }));
  ASSERT_TRUE(wait_until([&] { return h.events("value").size() == 3; }));
  h.value("probe", "0");  // a change always goes through
  ASSERT_TRUE(wait_until([&] { return g_fired == 3; }));
  ASSERT_TRUE(wait_until([&] { return h.events("value").size() == 4; }));  // its turn comes within 50 ms
  const auto values = h.events("value");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[3]["deviceId"], "probe");
  EXPECT_FALSE(values[3].contains("prev"));  // the reading only
}

TEST(Hub, ZeroWindowDispatchesEveryReport) {
  Harness h(0);
  for (int i = 0; i < 3; ++i) h.value("probe", "1");
  ASSERT_TRUE(wait_until([&] { return g_fired == 3; }));
}

TEST(Hub, CommandsGoOutAndAreRemembered) {
  Harness h;
  auto r = h.peer->subscribe_and_wait("demo/v1/client/devices/#", mqtt::Qos::AtLeastOnce, 5s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(h.hub->env().publish("relay_1", "State", "True", false));
  EXPECT_TRUE(h.peer_events.wait_for("demo/v1/client/devices/relay_1/State=True"));
  const auto effective = h.hub->values().get_effective("relay_1", "State");
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->raw, "True");
  EXPECT_FALSE(h.hub->values().get("relay_1", "State"));
}

TEST(Hub, BinaryAndHugePayloadsAreStoredNotFatal) {
  Harness h;
  const std::string binary("\x00\xff\xfe\x01zz", 6);
  h.value("bin", binary);
  h.value("big", std::string(2 << 20, 'x'));
  h.value("probe", "1");
  ASSERT_TRUE(wait_until([&] { return g_fired == 1; }, 10s));
  EXPECT_EQ(h.hub->values().get("bin", "State")->raw, binary);
  EXPECT_EQ(h.hub->values().get("big", "State")->raw.size(), std::size_t{2 << 20});
  EXPECT_NO_THROW(json_reply(h.hub->values_json()));
}

TEST(Hub, ConfigurationAndUnlistedDevicesAreBounded) {
  Harness h;
  std::string doc = R"({"RelayDeviceList":[)";
  for (std::size_t i = 0; i < devices::kMaxDevices + 5; ++i) {
    doc += (i ? ",{\"Id\":\"r_" : "{\"Id\":\"r_") + std::to_string(i) + "\"}";
  }
  doc += "]}";
  testing::internal::CaptureStderr();
  h.send("demo/v1/client/configs/controllers", doc);
  ASSERT_TRUE(wait_until([&] { return h.events("devices").size() == 1; }));
  // Another document with the same excess within the minute: no second warning.
  h.send("demo/v1/client/configs/controllers", doc + " ");
  ASSERT_TRUE(wait_until([&] { return h.events("devices").size() == 2; }));
  EXPECT_EQ(h.hub->catalog_json()["devices"].size(), devices::kMaxDevices);

  // Made-up ids fill the bound (the warm-up device is one of them); listed devices still come in.
  for (std::size_t i = 0; i < state::kMaxUnlistedDevices + 5; ++i) {
    h.peer->publish("demo/v1/server/devices/ghost_" + std::to_string(i) + "/State", "1", mqtt::Qos::AtMostOnce,
                    mqtt::Retain::No, {});
  }
  h.value("r_0", "1");
  ASSERT_TRUE(wait_until([&] { return h.hub->values().get("r_0", "State").has_value(); }, 10s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(h.hub->values().get("ghost_9998", "State"));
  EXPECT_FALSE(h.hub->values().get("ghost_9999", "State"));
  EXPECT_EQ(h.hub->values().snapshot().size(), state::kMaxUnlistedDevices + 1);
  const Json cat = h.hub->catalog_json();
  EXPECT_EQ(cat["extra"].size(), state::kMaxUnlistedDevices);
  EXPECT_EQ(cat["devices"][0]["values"]["State"]["raw"], "1");

  const auto count = [&log](std::string_view text) {
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("лишние не прочитаны (устройств — 5, контроллеров — 0"), 1u) << log;
  EXPECT_EQ(count("значения новых не сохраняются"), 1u) << log;
}

TEST(Hub, JournalKeepsItsLimitAndBroadcastsEverything) {
  Harness h(120, 3);
  const std::size_t before = h.events("log").size();
  for (int i = 0; i < 5; ++i) {
    engine::LogEntry e;
    e.text = "запись " + std::to_string(i);
    h.hub->env().log(e);
  }
  const Json ring = h.hub->logs_json();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0]["text"], "запись 2");
  EXPECT_EQ(ring[2]["text"], "запись 4");
  EXPECT_EQ(ring[2]["level"], "info");
  EXPECT_GT(ring[2]["at"].get<std::int64_t>(), 1700000000000);
  EXPECT_EQ(h.events("log").size(), before + 5);
}

TEST(Hub, AFullSubscriberMissesEventsOthersDoNot) {
  Harness h;
  Subscription slow = h.hub->subscribe();
  for (int i = 0; i < 200; ++i) {
    engine::LogEntry e;
    e.text = std::to_string(i);
    h.hub->env().log(e);
  }
  EXPECT_EQ(slow.queue->drain().size(), EventQueue::kCapacity);
  h.hub->env().log(engine::LogEntry{.text = "после"});
  const auto again = slow.queue->drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]->find("после"), std::string::npos);
  slow.cancel();
  EXPECT_TRUE(slow.queue->closed());
}

// A flood of one property reaches a reader as its latest value at most once an interval, and
// the last value always comes; events without a key and other properties are not held up.
TEST(LiveQueue, KeyedEventsCoalesceAndKeepTheirPace) {
  EventQueue q;
  int notified = 0;
  q.set_notify([&notified] { ++notified; });
  const auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  const auto drained = [&q](EventQueue::Clock::time_point at) {
    std::vector<std::string> out;
    for (const auto& e : q.drain(at)) out.push_back(*e);
    return out;
  };
  const auto t0 = EventQueue::Clock::now();
  using V = std::vector<std::string>;

  // A burst before the reader looks: only the latest of each key, in the order keys came.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(q.push(text("a" + std::to_string(i)), "dev/A", t0));
  ASSERT_TRUE(q.push(text("log"), {}, t0));
  ASSERT_TRUE(q.push(text("b1"), "dev/B", t0));
  ASSERT_TRUE(q.push(text("a101"), "dev/A", t0));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(drained(t0), (V{"a101", "log", "b1"}));
  EXPECT_FALSE(q.next_due());

  // Within the interval A waits, replaced by each newer value; a plain event does not wait.
  const auto t1 = t0 + 10ms;
  for (int i = 102; i <= 150; ++i) ASSERT_TRUE(q.push(text("a" + std::to_string(i)), "dev/A", t1));
  EXPECT_EQ(notified, 2) << "the first held value wakes the reader to set its timer";
  ASSERT_TRUE(q.push(text("log2"), {}, t1));
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(drained(t1), V{"log2"});
  ASSERT_TRUE(q.next_due());
  EXPECT_EQ(*q.next_due(), t0 + EventQueue::kKeyInterval);
  EXPECT_TRUE(drained(t0 + 49ms).empty());
  EXPECT_EQ(drained(t0 + 50ms), V{"a150"});
  EXPECT_FALSE(q.next_due());

  // A key that has been quiet for an interval goes at once.
  ASSERT_TRUE(q.push(text("b2"), "dev/B", t0 + 60ms));
  EXPECT_EQ(drained(t0 + 60ms), V{"b2"});

  // Over 1 s of values every millisecond, read every 5 ms: about 20 a second, last one last.
  std::vector<std::string> got;
  for (int ms = 1; ms <= 1000; ++ms) {
    const auto at = t0 + 1s + std::chrono::milliseconds(ms);
    ASSERT_TRUE(q.push(text("c" + std::to_string(ms)), "dev/C", at));
    if (ms % 5 == 0) {
      for (auto& e : drained(at)) got.push_back(std::move(e));
    }
  }
  for (auto& e : drained(t0 + 3s)) got.push_back(std::move(e));
  EXPECT_GE(got.size(), 19u);
  EXPECT_LE(got.size(), 21u);
  EXPECT_EQ(got.back(), "c1000");

  // Closed: nothing more is taken.
  q.close();
  EXPECT_FALSE(q.push(text("late"), "dev/C", t0 + 4s));
}

TEST(Hub, WatchersHearEveryChangeWithoutSubscribers) {
  Harness h;
  h.sub.cancel();  // nobody reads events now: nothing is written as text
  std::mutex mu;
  std::vector<std::string> types;
  auto unwatch = h.hub->watch_changes([&](std::string_view type) {
    std::lock_guard lock(mu);
    types.emplace_back(type);
  });
  h.value("probe", "7");
  h.hub->env().log(engine::LogEntry{.text = "x"});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return std::find(types.begin(), types.end(), "value") != types.end();
  }));
  unwatch();
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(types.begin(), types.end(), "log"), types.end());
}

TEST(Hub, BlocksAreTracedOnlyWhileSomeoneReadsTheLiveChannel) {
  Harness h;
  EXPECT_TRUE(h.hub->env().tracing());
  h.sub.cancel();
  EXPECT_FALSE(h.hub->env().tracing());
  Subscription again = h.hub->subscribe();
  EXPECT_TRUE(h.hub->env().tracing());
  again.cancel();
  EXPECT_FALSE(h.hub->env().tracing());
}

TEST(Hub, ScenarioSummariesCarryRunningAndErrors) {
  Harness h;
  model::Scenario bad;
  bad.id = "bad";
  bad.name = "Сломанный";
  bad.enabled = true;
  bad.nodes.push_back(model::Node{.id = "x", .type = "nope"});
  ASSERT_TRUE(h.scenarios->save(bad));
  const auto errors = h.hub->apply_scenarios();
  ASSERT_EQ(errors.size(), 1u);
  const Json list = h.hub->scenario_summaries_json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]["running"].get<bool>());
  EXPECT_FALSE(list[0].contains("error"));
  EXPECT_FALSE(list[1]["running"].get<bool>());
  EXPECT_EQ(list[1]["error"], "блок \"x\": неизвестный тип блока \"nope\"");
  EXPECT_EQ(h.events("scenarios").size(), 2u);  // start and this apply
}

TEST(Hub, ScenarioChangesTellTheWatchersAndApplyOnlyWhatWasWritten) {
  Harness h;
  std::atomic<int> heard{0};
  auto unwatch = h.hub->watch_changes([&](std::string_view type) {
    if (type == "scenarios") ++heard;
  });
  model::Scenario s;
  s.name = "Вторая";
  s.enabled = true;
  s.nodes.push_back(model::Node{.id = "p", .type = "probe"});

  auto saved = h.hub->save_scenario(s);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->scenario.id.empty());
  EXPECT_TRUE(saved->errors.empty());
  EXPECT_TRUE(h.hub->engine().running(saved->scenario.id));
  EXPECT_GE(heard.load(), 1);
  EXPECT_EQ(h.events("scenarios").size(), 2u);  // start and this save

  // A directory in the file's place: the new image is written but cannot replace the old one.
  const std::string file = h.dir + "/data/scenarios.json";
  ASSERT_EQ(std::system(("rm -f " + file + " && mkdir -p " + file + "/x").c_str()), 0);
  const int before = heard.load();
  s.id = "kept-in-memory";
  auto failed = h.hub->save_scenario(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Rename);
  EXPECT_TRUE(failed.error().text().starts_with("переименование ")) << failed.error().text();
  EXPECT_GT(heard.load(), before);  // the store holds the change: cached views must go
  EXPECT_TRUE(h.hub->scenarios().get("kept-in-memory"));
  EXPECT_FALSE(h.hub->engine().running("kept-in-memory"));
  EXPECT_EQ(h.events("scenarios").size(), 2u);

  ASSERT_EQ(std::system(("rm -rf " + file).c_str()), 0);
  ASSERT_TRUE(h.hub->remove_scenario(saved->scenario.id));
  EXPECT_FALSE(h.hub->engine().running(saved->scenario.id));
  EXPECT_TRUE(h.hub->engine().running("kept-in-memory"));  // the removal's save wrote it to the file too, so it runs
  EXPECT_EQ(h.events("scenarios").size(), 3u);
  unwatch();
}

TEST(Hub, CancelsRunAfterTheHubIsGoneDoNothing) {
  Harness h;
  auto unwatch = h.hub->watch_changes([](std::string_view) {});
  Subscription late = h.hub->subscribe();
  h.hub->stop();
  h.hub.reset();
  unwatch();
  late.cancel();
  EXPECT_TRUE(late.queue->closed());
}

}  // namespace
}  // namespace dororiruvi::app
