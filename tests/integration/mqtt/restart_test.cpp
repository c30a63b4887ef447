// The broker killed and started again a few times while device values stream in: after each
// restart the link's own subscriptions and the scenario ones are back, commands go out again,
// and nothing piles up. The link's timings follow a clock the test moves, so a connection
// counts as stable without waiting for it, and each loss starts the back-off afresh as it does
// for a broker that ran a while before it went down. The back-off itself is tested step by step
// in client_test.cpp. Prints the recovery time of every restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/io.h"
#include "mqtt/client.h"
#include "mqtt/link.h"
#include "support/broker.h"

namespace dororiruvi::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(LinkRestarts, BrokerRestartsUnderLoad) {
  constexpr int kRestarts = 3;
  constexpr auto kValueEvery = 2ms;  // 500 values a second
  // The link's stable time: moved before each restart, so the loss is met with an attempt at
  // once, and when the broker is not back yet, with the back-off's first step.
  constexpr auto kStable = 5s;
  test::Broker broker;
  ManualClock clock;
  IoPool io{2};

  std::atomic<long> values{0};
  std::atomic<long> scenario_messages{0};
  std::atomic<Clock::rep> last_value{0};
  std::atomic<Clock::rep> last_scenario{0};
  LinkHandlers handlers;
  handlers.on_device = [&](std::string_view, std::string_view, std::string_view, bool) {
    values.fetch_add(1);
    last_value = Clock::now().time_since_epoch().count();
  };
  Link link(io.context(), std::move(handlers), &clock);
  auto cancel = link.subscribe_topic("scene/+", [&](std::string_view, std::string_view, bool) {
    scenario_messages.fetch_add(1);
    last_scenario = Clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(cancel);
  link.start(LinkSettings{broker.address(), "fault", "", "", "demo"});

  // The home controller, on real time: streams values and scenario input, takes commands,
  // resubscribing after each of its own reconnections.
  std::atomic<long> commands{0};
  std::atomic<Clock::rep> last_command{0};
  std::shared_ptr<Client> peer;
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(broker.port());
  o.client_id = "controller";
  o.reconnect_min_delay = 100ms;
  o.stable_after = 0ms;
  ClientHandlers ph;
  ph.on_connected = [&] { peer->subscribe("demo/v1/client/devices/#", Qos::AtMostOnce, nullptr); };
  ph.on_message = [&](const Message&) {
    commands.fetch_add(1);
    last_command = Clock::now().time_since_epoch().count();
  };
  peer = Client::create(io.context(), o, ph);
  peer->start();

  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    // Paced by a schedule rather than by sleeps alone, which would lose the rate on a busy machine.
    auto next = Clock::now();
    for (long i = 0; pumping; ++i) {
      peer->publish("demo/v1/server/devices/sensor_" + std::to_string(i % 50) + "/Value", std::to_string(i),
                    Qos::AtMostOnce, Retain::No, nullptr);
      if (i % 10 == 0) peer->publish("scene/in", std::to_string(i), Qos::AtMostOnce, Retain::No, nullptr);
      next += kValueEvery;
      std::this_thread::sleep_until(next);
    }
  });

  auto since = [](const std::atomic<Clock::rep>& at, Clock::time_point t0) {
    return Clock::time_point(Clock::duration(at.load())) > t0;
  };
  // Values, scenario messages and a command all after t0. The link's clock moves a quarter of a
  // second a round, so a retry it has set comes due; nothing else of the link waits on it.
  auto recovered = [&](Clock::time_point t0, std::chrono::milliseconds limit) {
    auto deadline = t0 + limit;
    while (Clock::now() < deadline) {
      if (since(last_value, t0) && since(last_scenario, t0)) {
        if (link.publish("lamp_1", "State", "1", Retain::No) && since(last_command, t0)) return true;
      }
      clock.advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  ASSERT_TRUE(recovered(Clock::now(), 15s));
  long rss_start = resident_kib();
  std::vector<double> times;
  for (int round = 0; round < kRestarts; ++round) {
    clock.advance(kStable);
    broker.kill();
    broker.start();
    auto t0 = Clock::now();
    bool ok = recovered(t0, 10s);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_TRUE(ok) << "restart " << round;
  }
  long rss_end = resident_kib();
  pumping = false;
  pump.join();
  peer->stop();
  link.stop();

  auto sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (double t : times) list += std::to_string(static_cast<int>(t)) + " ";
  std::printf("recovery ms per restart: %s\nmedian %.0f ms, max %.0f ms; values %ld, scenario messages %ld, "
              "commands %ld; resident memory %ld KiB -> %ld KiB\n",
              list.c_str(), sorted[sorted.size() / 2], sorted.back(), values.load(), scenario_messages.load(),
              commands.load(), rss_start, rss_end);
  EXPECT_GT(values.load(), 0);
  // Nothing piles up across restarts (generous: allocator slack, gtest's own records).
  EXPECT_LT(rss_end - rss_start, 8 * 1024);
}

}  // namespace
}  // namespace dororiruvi::mqtt
