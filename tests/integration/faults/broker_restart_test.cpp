// The real binary while the broker is killed and started again with device values streaming in:
// after the restart the service's own subscription (device values) and a scenario's
// (mqtt_subscribe) must be back and commands must reach the controller again, and the process
// must live on. The back-off and its timing are covered by the MQTT link's clock-driven tests;
// this one shows that the service as a whole recovers. Prints the recovery time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "config/config.h"
#include "integration/faults/service.h"
#include "mqtt/client.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The device path (a value of sensor_0 becomes a command to lamp_1) and the scenario
// subscription path (anything on scene/+ becomes a command to lamp_2).
std::string relay_scenario() {
  const auto node = [](const char* id, const char* type, Json props) {
    return Json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"props", std::move(props)}};
  };
  const auto wire = [](const char* id, const char* from, const char* to) {
    return Json{{"id", id}, {"from", {{"node", from}, {"port", 0}}}, {"to", {{"node", to}, {"port", 0}}}};
  };
  return Json{{"name", "Перезапуски брокера"},
              {"enabled", true},
              {"nodes",
               {node("value", "device_event", {{"deviceId", "sensor_0"}, {"property", "State"}, {"mode", "any"}}),
                node("lamp1", "device_action", {{"deviceId", "lamp_1"}, {"action", "payload"}}),
                node("topic", "mqtt_subscribe", {{"filter", "scene/+"}}),
                node("lamp2", "device_action", {{"deviceId", "lamp_2"}, {"action", "payload"}})}},
              {"wires", {wire("w1", "value", "lamp1"), wire("w2", "topic", "lamp2")}}}
      .dump();
}

// The time of the last command the controller saw for one lamp.
struct Seen {
  std::atomic<Clock::rep> at{0};
  std::atomic<long> count{0};
  void mark() {
    count.fetch_add(1);
    at = Clock::now().time_since_epoch().count();
  }
  bool since(Clock::time_point t0) const { return Clock::time_point(Clock::duration(at.load())) > t0; }
};

TEST(BrokerRestarts, RecoversUnderFiveHundredValuesASecond) {
  constexpr int kRestarts = 1;
  constexpr auto kValueEvery = 2ms;  // 500 values a second
  constexpr auto kRecoveryLimit = 2000ms;

  test::Broker broker;
  test::TempDir dir;
  const int port = test::free_port();
  config::Config config = config::default_config();
  config.mqtt.broker = broker.address();
  config.listen = "127.0.0.1:" + std::to_string(port);
  const std::string config_path = join_path(dir.path(), "config.yaml");
  ASSERT_TRUE(config::Settings::from_config(config_path, config)->save());
  const std::string log_path = join_path(dir.path(), "service.log");
  test::Process service(config_path, log_path);
  ASSERT_TRUE(test::wait_serving(port)) << read_file(log_path).value_or("");
  const test::Answer saved = test::request(port, "POST", "/api/scenarios", relay_scenario());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(parse_json(saved.body)->value("errors", Json()).empty()) << saved.body;

  // The home controller: streams values and scenario input, takes commands, resubscribing
  // after each of its own reconnections.
  IoPool io{1};
  Seen lamp1, lamp2;
  std::shared_ptr<mqtt::Client> controller;
  mqtt::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(broker.port());
  o.client_id = "controller";
  o.reconnect_min_delay = 100ms;
  o.stable_after = 0ms;
  mqtt::ClientHandlers handlers;
  handlers.on_connected = [&] {
    controller->subscribe("demo/v1/client/devices/#", mqtt::Qos::AtMostOnce, nullptr);
  };
  handlers.on_message = [&](const mqtt::Message& m) {
    if (m.topic == "demo/v1/client/devices/lamp_1/State") lamp1.mark();
    if (m.topic == "demo/v1/client/devices/lamp_2/State") lamp2.mark();
  };
  controller = mqtt::Client::create(io.context(), o, handlers);
  controller->start();

  std::atomic<bool> pumping{true};
  std::atomic<long> values{0};
  const auto pump_start = Clock::now();
  std::thread pump([&] {
    // Paced by a schedule rather than by sleeps alone, which would lose the rate on a busy machine.
    auto next = Clock::now();
    for (long i = 0; pumping; ++i) {
      const std::string value = std::to_string(i);
      controller->publish("demo/v1/server/devices/sensor_" + std::to_string(i % 50) + "/State", value,
                          mqtt::Qos::AtMostOnce, mqtt::Retain::No, nullptr);
      if (i % 10 == 5) controller->publish("scene/in", value, mqtt::Qos::AtMostOnce, mqtt::Retain::No, nullptr);
      values.fetch_add(1);
      next += kValueEvery;
      std::this_thread::sleep_until(next);
    }
  });

  const auto recovered = [&](Clock::time_point t0, std::chrono::milliseconds limit) {
    return test::wait_until([&] { return lamp1.since(t0) && lamp2.since(t0); }, limit);
  };

  EXPECT_TRUE(recovered(Clock::now(), 15s)) << read_file(log_path).value_or("");
  std::vector<double> times;
  for (int round = 1; round <= kRestarts && !HasFatalFailure(); ++round) {
    broker.kill();
    std::this_thread::sleep_for(100ms);
    broker.start();
    const auto t0 = Clock::now();
    const bool ok = recovered(t0, 10s);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_TRUE(ok) << "restart " << round << ": lamp_1 " << lamp1.since(t0) << ", lamp_2 " << lamp2.since(t0);
    EXPECT_LT(times.back(), kRecoveryLimit.count()) << "restart " << round;
    ASSERT_NE(::waitpid(service.pid(), nullptr, WNOHANG), service.pid()) << "the service ended at restart " << round
                                                                          << "\n" << read_file(log_path).value_or("");
  }
  pumping = false;
  pump.join();
  const double rate = values.load() / std::chrono::duration<double>(Clock::now() - pump_start).count();
  controller->stop();
  EXPECT_EQ(test::request(port, "GET", "/api/scenarios").status, 200) << "the service no longer answers";

  auto sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (double t : times) list += std::to_string(static_cast<int>(t)) + " ";
  std::printf("broker restarts: recovery ms per restart: %s\nmedian %.0f ms, max %.0f ms; values sent %ld (%.0f a second), "
              "commands seen lamp_1 %ld, lamp_2 %ld\n",
              list.c_str(), sorted[sorted.size() / 2], sorted.back(), values.load(), rate, lamp1.count.load(),
              lamp2.count.load());
  EXPECT_GT(rate, 450.0) << "the stream fell short of its rate";
}

}  // namespace
}  // namespace dororiruvi
