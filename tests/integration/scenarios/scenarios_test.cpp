// Whole scenarios with the real block library, the real hub and a real mosquitto: a value on a
// device's server topic becomes a command on another device's client topic, and a manual start
// reaches the journal. The demo scenario shipped with the project runs as it is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/io.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/engine.h"
#include "integration/mqtt/events.h"
#include "model/scenario.h"
#include "mqtt/client.h"
#include "runs/runs.h"
#include "store/store.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;

using test::wait_until;

struct Service {
  // With a clock, the scenarios' timers and the hub's own (the run history's writes) follow it.
  explicit Service(std::vector<model::Scenario> list, ManualClock* test_clock = nullptr) : clock(test_clock) {
    engine::block_types().clear();
    blocks::register_all_blocks(engine::block_types());
    char tmpl[] = "/tmp/dr-scen-XXXXXX";
    dir = mkdtemp(tmpl);
    config::Config c = config::default_config();
    c.mqtt.broker = broker.address();
    // Outside services at a loopback port where nothing listens: no test reaches past this machine.
    c.endpoints = {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"};
    settings = config::Settings::from_config(dir + "/config.yaml", c);
    scenarios = std::move(*store::ScenarioStore::open(dir + "/data"));
    EXPECT_TRUE(scenarios->replace(std::move(list)));
    hub = app::App::create(settings, *scenarios, dir + "/data", io, clock);
    hub->start();
    EXPECT_TRUE(wait_until([&] { return hub->status_json()["connected"].get<bool>(); }, 10s));

    mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(broker.port());
    o.client_id = "controller";
    mqtt::ClientHandlers h;
    h.on_connected = [this] { seen.push("connected"); };
    h.on_message = [this](const mqtt::Message& m) { seen.push(std::string(m.topic) + "=" + std::string(m.payload)); };
    controller = mqtt::Client::create(io.context(), o, h);
    controller->start();
    EXPECT_TRUE(seen.wait_for("connected"));
    EXPECT_TRUE(controller->subscribe_and_wait("demo/v1/client/devices/#", mqtt::Qos::AtLeastOnce, 5s));
    // The hub's subscriptions are only requested when it reports "connected"; a value that
    // comes back through the hub proves the broker has them.
    EXPECT_TRUE(wait_until([&] {
      report("warmup", "1");
      return hub->values().get("warmup", "State").has_value();
    }, 10s));
  }
  ~Service() {
    controller->stop();
    hub->stop();
    io.stop();
    std::system(("rm -rf " + dir).c_str());
  }
  void report(const std::string& device, const std::string& payload) {
    EXPECT_TRUE(controller->publish_and_wait("demo/v1/server/devices/" + device + "/State", payload,
                                             mqtt::Qos::AtLeastOnce, mqtt::Retain::No, 5s));
  }
  bool journal_has_prefix(const std::string& prefix) {
    const Json logs = hub->logs_json();
    if (logs.is_null()) return false;
    for (const auto& e : logs) {
      if (e["text"].get<std::string>().starts_with(prefix)) return true;
    }
    return false;
  }
  bool journal_has(const std::string& text) {
    const Json logs = hub->logs_json();
    if (logs.is_null()) return false;
    for (const auto& e : logs) {
      if (e["text"] == text) return true;
    }
    return false;
  }

  // The hub stops and a new one starts on the same data folder, as after a restart.
  void restart() {
    hub->stop();
    hub = app::App::create(settings, *scenarios, dir + "/data", io, clock);
    hub->start();
  }

  ManualClock* clock = nullptr;
  test::Broker broker;
  std::string dir;
  IoPool io{2};
  std::shared_ptr<config::Settings> settings;
  std::unique_ptr<store::ScenarioStore> scenarios;
  std::unique_ptr<app::App> hub;
  std::shared_ptr<mqtt::Client> controller;
  mqtt::Events seen;
};

model::Node node(std::string id, std::string type, const char* props) {
  model::Node n{.id = std::move(id), .type = std::move(type)};
  n.props = std::make_shared<const Json>(*parse_json(props));
  return n;
}

model::Wire wire(std::string id, std::string from, std::string to, int port = 0) {
  return model::Wire{.id = std::move(id), .from = {std::move(from), port}, .to = {std::move(to), 0}};
}

TEST(Scenarios, DeviceValueThroughConditionBecomesACommand) {
  model::Scenario s{.id = "heat", .name = "Обогрев", .enabled = true};
  s.nodes = {node("t", "device_event", R"({"deviceId":"temp_1","property":"State","mode":"any"})"),
             node("c", "value_condition", R"({"op":"lt","value":"18"})"),
             node("on", "device_action", R"({"deviceId":"heater_1","property":"State","action":"set","value":"True"})"),
             node("off", "device_action", R"({"deviceId":"heater_1","property":"State","action":"set","value":"False"})")};
  s.wires = {wire("w1", "t", "c"), wire("w2", "c", "on", 0), wire("w3", "c", "off", 1)};
  Service svc({s});

  svc.report("temp_1", "17,5");
  EXPECT_TRUE(svc.seen.wait_for("demo/v1/client/devices/heater_1/State=True"));
  svc.report("temp_1", "21");
  EXPECT_TRUE(svc.seen.wait_for("demo/v1/client/devices/heater_1/State=False"));
  // The command is remembered once the broker has acknowledged it.
  EXPECT_TRUE(wait_until([&] { return svc.journal_has("heater_1 · State ← False"); }));
  EXPECT_EQ(svc.hub->values().get_effective("heater_1", "State")->raw, "False");
}

// The run of a device value through a condition to an action: its three steps, the output the
// condition took, the command the broker acknowledged; written within seconds, kept over a restart.
TEST(Scenarios, RunIsRecordedWithItsCommandAndKeptOverARestart) {
  model::Scenario s{.id = "heat", .name = "Обогрев", .enabled = true};
  s.nodes = {node("t", "device_event", R"({"deviceId":"temp_1","property":"State","mode":"any"})"),
             node("c", "value_condition", R"({"op":"lt","value":"18"})"),
             node("on", "device_action", R"({"deviceId":"heater_1","property":"State","action":"set","value":"True"})")};
  s.wires = {wire("w1", "t", "c"), wire("w2", "c", "on", 0)};
  ManualClock clock;
  Service svc({s}, &clock);
  const std::string file = svc.dir + "/data/runs.json";

  svc.report("temp_1", "17,5");
  EXPECT_TRUE(svc.seen.wait_for("demo/v1/client/devices/heater_1/State=True"));
  std::optional<Json> run;
  ASSERT_TRUE(wait_until([&] {
    run = svc.hub->runs().run_json("heat", 1);
    return run && (*run)["outcome"] != "running";
  }, 10s));
  EXPECT_EQ((*run)["outcome"], "done");
  EXPECT_EQ((*run)["trigger"], "t");
  EXPECT_EQ((*run)["summary"], "heater_1 ← True");
  const Json& steps = (*run)["steps"];
  ASSERT_EQ(steps.size(), 3u) << run->dump();
  EXPECT_EQ(steps[0]["block"], "t");
  EXPECT_EQ(steps[0]["payload"], "17,5");
  EXPECT_EQ(steps[0]["fields"]["device"], "temp_1");
  EXPECT_EQ(steps[1]["block"], "c");
  EXPECT_EQ(steps[1]["outputs"], Json::array({0}));
  EXPECT_EQ(steps[1]["wires"], Json::array({"w2"}));
  EXPECT_EQ(steps[2]["block"], "on");
  EXPECT_EQ(steps[2]["command"]["device"], "heater_1");
  EXPECT_EQ(steps[2]["command"]["value"], "True");
  EXPECT_EQ(steps[2]["command"]["outcome"], "acked");
  EXPECT_EQ(steps[2]["log"][0]["text"], "heater_1 · State ← True");

  // Written at most every few seconds, on the hub's clock.
  EXPECT_FALSE(file_exists(file));
  clock.advance(5s);
  EXPECT_TRUE(file_exists(file));

  svc.restart();
  EXPECT_EQ(svc.hub->runs().run_json("heat", 1), run);
}

TEST(Scenarios, ManualStartReachesTheJournal) {
  model::Scenario s{.id = "m", .name = "Ручной", .enabled = true};
  s.nodes = {node("go", "manual", R"({"payload":"привет"})"), node("d", "debug", R"({"text":"проверка"})")};
  s.wires = {wire("w", "go", "d")};
  Service svc({s});
  EXPECT_TRUE(svc.hub->trigger("m", "go", "привет"));
  EXPECT_TRUE(wait_until([&] { return svc.journal_has("проверка: привет"); }));
  EXPECT_FALSE(svc.hub->trigger("absent", "go", "x"));
}

TEST(Scenarios, TheShippedDemoTogglesTheHallLight) {
  const auto text = read_file(std::string(std::getenv("DORORIRUVI_SOURCE")) + "/demo/scenarios.json");
  ASSERT_TRUE(text);
  auto bundle = model::parse_bundle(*text);
  ASSERT_TRUE(bundle) << bundle.error().text();
  Service svc(bundle->scenarios);
  EXPECT_TRUE(svc.hub->engine().errors().empty());

  svc.report("relay_3", "false");
  svc.report("switch_1", "false");
  svc.report("switch_1", "true");  // a press
  EXPECT_TRUE(svc.seen.wait_for("demo/v1/client/devices/relay_3/State=True"));
  svc.report("relay_3", "true");  // the controller confirms
  // The report travels through the broker while ▶ reaches the engine at once: the toggle must
  // find the confirmed state, not the one reported before the press.
  ASSERT_TRUE(wait_until([&] {
    const auto v = svc.hub->values().get("relay_3", "State");
    return v && v->raw == "true";
  }));
  EXPECT_TRUE(svc.hub->trigger("demo-switch-light", "n_manual", "True"));  // ▶ in the editor
  EXPECT_TRUE(svc.seen.wait_for("demo/v1/client/devices/relay_3/State=False"));
  EXPECT_TRUE(wait_until([&] { return svc.journal_has("свет в прихожей: False"); }));
}

// With no network at all a sun event finds a built-in city and plans its next event itself.
TEST(Scenarios, SunEventPlansOfflineFromABuiltInCity) {
  model::Scenario s{.id = "sun", .name = "Солнце", .enabled = true};
  s.nodes = {node("sun", "sun_event", R"({"source":"city","city":"Москва","mode":"offline"})"),
             node("log", "debug", R"({})")};
  s.wires = {wire("w1", "sun", "log")};
  Service svc({s});
  EXPECT_TRUE(wait_until([&] { return svc.journal_has("Москва: 55.7558, 37.6173 (builtin)"); }));
  EXPECT_TRUE(wait_until([&] {
    return svc.journal_has_prefix("восход — ") || svc.journal_has_prefix("закат — ");
  }));
  EXPECT_TRUE(file_exists(svc.dir + "/data/geocache.json"));
}

}  // namespace
}  // namespace dororiruvi
