// Scenarios that share variables and events, and group commands paced on their way to a real
// mosquitto, with the real hub and block library: what the controller receives, in which order
// and at which moment of the scenarios' clock, which the test moves; what a stopped scenario no
// longer sends, and what one waiting in a delay still sends while others are saved. Persisted
// variables survive a restart of the hub on the same data directory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/io.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/engine.h"
#include "model/scenario.h"
#include "mqtt/client.h"
#include "store/store.h"
#include "support/broker.h"
#include "support/wait.h"
#include "vars/vars.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// What the controller received on the command topics, with the moment of arrival.
struct Received {
  std::string text;  // "device/property=payload"
  std::chrono::steady_clock::time_point at;
};

class Home {
 public:
  Home() {
    engine::block_types().clear();
    blocks::register_all_blocks(engine::block_types());
    char tmpl[] = "/tmp/dr-shared-XXXXXX";
    dir_ = mkdtemp(tmpl);

    mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(broker_.port());
    o.client_id = "controller";
    mqtt::ClientHandlers h;
    h.on_connected = [this] { connected_ = true; };
    h.on_message = [this](const mqtt::Message& m) {
      constexpr std::string_view kPrefix = "demo/v1/client/devices/";
      std::string topic(m.topic);
      if (topic.starts_with(kPrefix)) topic.erase(0, kPrefix.size());
      std::lock_guard lock(mu_);
      received_.push_back({topic + "=" + std::string(m.payload), std::chrono::steady_clock::now()});
    };
    controller_ = mqtt::Client::create(io_.context(), o, h);
    controller_->start();
    EXPECT_TRUE(wait_until([&] { return connected_.load(); }, 10s));
    EXPECT_TRUE(controller_->subscribe_and_wait("demo/v1/client/devices/#", mqtt::Qos::AtLeastOnce, 5s));
  }
  ~Home() {
    stop_hub();
    controller_->stop();
    io_.stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  // A hub over the data directory with these scenarios, connected to the broker.
  void start_hub(std::vector<model::Scenario> list) {
    config::Config c = config::default_config();
    c.mqtt.broker = broker_.address();
    settings_ = config::Settings::from_config(dir_ + "/config.yaml", c);
    scenarios_ = std::move(*store::ScenarioStore::open(dir_ + "/data"));
    EXPECT_TRUE(scenarios_->replace(std::move(list)));
    hub_ = app::App::create(settings_, *scenarios_, dir_ + "/data", io_, &clock_);
    hub_->start();
    EXPECT_TRUE(wait_until([&] { return hub_->status_json()["connected"].get<bool>(); }, 10s));
  }
  void stop_hub() {
    if (!hub_) return;
    hub_->stop();
    hub_.reset();
    scenarios_.reset();
  }

  app::App& hub() { return *hub_; }
  // The scenarios' timers wait on it; it moves only when the test moves it.
  ManualClock& clock() { return clock_; }
  // The timers the scenarios set: besides them, a running hub keeps one of its own on the clock,
  // the next write of the run history.
  std::size_t timers() const { return clock_.pending() - (hub_ ? 1 : 0); }
  // A timer is set on another thread once its command went out: wait for it before moving on.
  bool wait_timers(std::size_t n) { return wait_until([&] { return timers() == n; }, 10s); }

  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : received()) out.push_back(r.text);
    return out;
  }
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return received().size() >= n; }, limit);
  }

 private:
  test::Broker broker_;
  std::string dir_;
  IoPool io_{2};
  std::atomic<bool> connected_{false};
  std::shared_ptr<mqtt::Client> controller_;
  ManualClock clock_;
  std::shared_ptr<config::Settings> settings_;
  std::unique_ptr<store::ScenarioStore> scenarios_;
  std::unique_ptr<app::App> hub_;
  std::mutex mu_;
  std::vector<Received> received_;
};

model::Node node(std::string id, std::string type, const char* props) {
  model::Node n{.id = std::move(id), .type = std::move(type)};
  n.props = std::make_shared<const Json>(*parse_json(props));
  return n;
}

model::Wire wire(std::string id, std::string from, std::string to, int port = 0) {
  return model::Wire{.id = std::move(id), .from = {std::move(from), port}, .to = {std::move(to), 0}};
}

model::Scenario chain(std::string id, std::vector<model::Node> nodes) {
  model::Scenario s{.id = std::move(id), .name = "Сценарий", .enabled = true};
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    s.wires.push_back(wire("w" + std::to_string(i), nodes[i].id, nodes[i + 1].id));
  }
  s.nodes = std::move(nodes);
  return s;
}

std::vector<model::Scenario> sharing_scenarios() {
  return {
      chain("writer", {node("go", "manual", "{}"), node("set", "var_set", R"({"name":"режим","persist":true})")}),
      chain("watcher", {node("on", "var_event", R"({"name":"режим"})"),
                        node("cmd", "device_action", R"({"deviceId":"relay_9","action":"payload"})")}),
      chain("sender", {node("go", "manual", "{}"), node("emit", "flow_emit", R"({"name":"уход_из_дома"})")}),
      chain("listener", {node("on", "flow_on", R"({"name":" уход_из_дома"})"),
                         node("cmd", "device_action", R"({"deviceId":"relay_8","action":"payload"})")}),
      chain("reader", {node("go", "manual", "{}"), node("get", "var_get", R"({"name":"режим","fallback":"нет"})"),
                       node("cmd", "device_action", R"({"deviceId":"relay_7","action":"payload"})")}),
  };
}

TEST(SharedScenarios, VariablesAndEventsCrossScenariosAndPersistedOnesSurviveARestart) {
  Home home;
  home.start_hub(sharing_scenarios());
  ASSERT_TRUE(home.hub().trigger("writer", "go", "гости"));
  ASSERT_TRUE(home.wait_received(1));
  ASSERT_TRUE(home.hub().trigger("sender", "go", "False"));
  ASSERT_TRUE(home.wait_received(2));
  EXPECT_EQ(home.texts(), (std::vector<std::string>{"relay_9/State=гости", "relay_8/State=False"}));

  home.stop_hub();
  home.start_hub(sharing_scenarios());
  const auto list = home.hub().vars().list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "режим");
  EXPECT_EQ(list[0].value, "гости");
  EXPECT_TRUE(list[0].persist);
  ASSERT_TRUE(home.hub().trigger("reader", "go", "x"));
  ASSERT_TRUE(home.wait_received(3));
  EXPECT_EQ(home.texts().back(), "relay_7/State=гости");
}

model::Scenario group(int step_ms, int devices) {
  std::string extra;
  for (int i = 1; i <= devices; ++i) extra += (i > 1 ? "," : "") + std::string("relay_") + std::to_string(i);
  const std::string props =
      R"({"slugs":["none"],"value":"{payload}","extra":")" + extra + R"(","step":)" + std::to_string(step_ms) + "}";
  return chain("group", {node("go", "manual", "{}"), node("all", "group_action", props.c_str())});
}

TEST(SharedScenarios, GroupCommandsReachTheBrokerInOrderWithTheirPause) {
  Home home;
  home.start_hub({group(300, 4)});
  ASSERT_TRUE(home.hub().trigger("group", "go", "False"));
  for (std::size_t sent = 1; sent < 4; ++sent) {
    ASSERT_TRUE(home.wait_received(sent)) << sent;
    ASSERT_TRUE(home.wait_timers(1)) << sent;
    home.clock().advance(299ms);
    EXPECT_EQ(home.timers(), 1u) << sent << ": the pause ended early";
    home.clock().advance(1ms);
  }
  ASSERT_TRUE(home.wait_received(4));
  EXPECT_EQ(home.texts(),
            (std::vector<std::string>{"relay_1/State=False", "relay_2/State=False", "relay_3/State=False",
                                      "relay_4/State=False"}));
  EXPECT_EQ(home.timers(), 0u);
}

TEST(SharedScenarios, AScenarioStoppedDuringAPacedGroupSendsNothingMore) {
  Home home;
  home.start_hub({group(600, 5)});
  ASSERT_TRUE(home.hub().trigger("group", "go", "False"));
  ASSERT_TRUE(home.wait_received(1));
  ASSERT_TRUE(home.wait_timers(1));  // the pause before the second command
  // An empty scenario set stops every runtime, and with it the pause.
  ASSERT_TRUE(home.hub().import_scenarios(1, {}));
  EXPECT_EQ(home.timers(), 0u);
  home.clock().advance(1h);
  // Commands leave in order: once this one arrives, anything sent before it has too.
  ASSERT_TRUE(home.hub().publish("marker", "State", "1", false));
  ASSERT_TRUE(home.wait_received(2));
  EXPECT_EQ(home.texts(), (std::vector<std::string>{"relay_1/State=False", "marker/State=1"}));
}

// Saving another scenario, again and again, leaves one that waits in its delay waiting: the lamp
// still goes off two minutes after the motion.
TEST(SharedScenarios, SavingAnotherScenarioLeavesAPendingDelay) {
  Home home;
  home.start_hub({chain("hall", {node("motion", "manual", "{}"), node("hold", "delay", R"({"duration":120000})"),
                                 node("off", "device_action", R"({"deviceId":"lamp_1","value":"False"})")})});
  ASSERT_TRUE(home.hub().trigger("hall", "motion", "True"));
  ASSERT_TRUE(home.wait_timers(1));
  model::Scenario other = chain("other", {node("go", "manual", "{}"), node("count", "counter", "{}")});
  for (int i = 0; i < 3; ++i) {
    other.name = "Другой " + std::to_string(i);
    auto saved = home.hub().save_scenario(other);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(saved->errors.empty());
    EXPECT_EQ(home.timers(), 1u) << i;
  }
  home.clock().advance(119s);
  EXPECT_EQ(home.timers(), 1u);
  home.clock().advance(1s);
  ASSERT_TRUE(home.wait_received(1));
  EXPECT_EQ(home.texts(), std::vector<std::string>{"lamp_1/State=False"});
}

}  // namespace
}  // namespace dororiruvi
