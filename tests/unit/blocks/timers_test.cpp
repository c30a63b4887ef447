// Blocks that run timers: pulse ends, delay modes, clicks, start-up and schedules. Real short
// durations with generous margins; the schedule reads a clock the test sets, so daily runs and
// period edges come due within a second.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/blocks/common.h"
#include "unit/blocks/local_time.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using engine::LogLevel;
using testing::FakeClock;
using testing::Hit;
using testing::local;
using testing::Scene;
using Lines = std::vector<std::string>;
using Steady = std::chrono::steady_clock;

// How long "nothing more happens" is watched for.
constexpr auto kQuiet = 400ms;

std::vector<std::string> summary(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

// Waits until at least n messages came out of the block under test (generously), then for a quiet
// spell in which nothing more may arrive, and returns them all.
// With n = 0 it watches a little longer, for something that must not come at all.
std::vector<Hit> collect(Scene& scene, std::size_t n) {
  if (n == 0) std::this_thread::sleep_for(300ms);
  scene.env().wait_for([&] { return scene.env().hit_count_locked() >= n; });
  std::this_thread::sleep_for(kQuiet);
  return scene.env().take_hits();
}

TEST(Pulse, EndsWithTheOppositeAfterTheLength) {
  const struct {
    const char* value;
    Lines published;
  } cases[] = {
      {"True", {"True", "False"}},
      {"0", {"0", "True"}},
      {"Open", {"Open", "True"}},  // no truth reading counts as false
  };
  for (const auto& c : cases) {
    Scene scene("device_action",
                std::string(R"({"deviceId":"relay1","action":"pulse","pulse":150,"retain":true,"value":")") + c.value +
                    "\"}",
                1);
    scene.env().names["relay1"] = "Лампа";
    scene.start();
    const auto sent_at = Steady::now();
    scene.send("x");
    ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().published_count_locked() >= 2; })) << c.value;
    const auto ended_at = Steady::now();
    EXPECT_GE(ended_at - sent_at, 150ms);
    Lines values;
    for (const auto& p : scene.env().take_published()) {
      values.push_back(p.value);
      EXPECT_EQ(p.device_id, "relay1");
      EXPECT_TRUE(p.retain);
    }
    EXPECT_EQ(values, c.published) << c.value;
    scene.env().wait_for([&] { return scene.env().log_count_locked() >= 3; });
    const auto logs = scene.env().take_logs();
    ASSERT_EQ(logs.size(), 2u) << c.value;
    EXPECT_EQ(logs[1].level, LogLevel::Action);
    EXPECT_EQ(logs[1].text, "Лампа · State ← " + c.published[1] + " (конец импульса)");
  }
}

TEST(Pulse, StoppedScenarioSendsNoEnd) {
  Scene scene("device_action", R"({"deviceId":"relay1","action":"pulse","pulse":150})", 1);
  scene.start();
  scene.send("x");
  scene.fence();
  scene.stop();
  std::this_thread::sleep_for(150ms + kQuiet);
  Lines values;
  for (const auto& p : scene.env().take_published()) values.push_back(p.value);
  EXPECT_EQ(values, Lines{"True"});
}

TEST(Delay, DebounceSendsOnlyTheLastOfABurst) {
  Scene scene("delay", R"({"mode":"debounce","duration":300})", 1);
  scene.start();
  scene.send("a");
  std::this_thread::sleep_for(50ms);
  scene.send("b");
  std::this_thread::sleep_for(50ms);
  const auto last_sent = Steady::now();
  scene.send("c");
  const auto hits = collect(scene, 1);
  EXPECT_EQ(summary(hits), Lines{"0:c"});
  if (!hits.empty()) {
    EXPECT_GE(hits[0].at - last_sent, 300ms);
  }
}

TEST(Delay, ThrottleDropsWhatComesTooSoon) {
  Scene scene("delay", R"({"mode":"throttle","duration":500})", 1);
  scene.start();
  scene.send("a");
  std::this_thread::sleep_for(50ms);
  scene.send("b");
  std::this_thread::sleep_for(750ms);
  scene.send("c");
  scene.fence();
  EXPECT_EQ(summary(scene.env().take_hits()), (Lines{"0:a", "0:c"}));
}

TEST(Delay, DelaySendsEveryMessageLate) {
  for (const char* props : {R"({"duration":150})", R"({"mode":"other","duration":150})"}) {
    Scene scene("delay", props, 1);
    scene.start();
    const auto sent_at = Steady::now();
    scene.send("a");
    scene.send("b");
    scene.send("c");
    const auto hits = collect(scene, 3);
    EXPECT_EQ(summary(hits), (Lines{"0:a", "0:b", "0:c"})) << props;
    for (const auto& h : hits) EXPECT_GE(h.at - sent_at, 150ms);
  }
}

TEST(Click, SingleDoubleAndLongPresses) {
  // Long press from 300 ms, 150 ms pause between clicks. "hold" sleeps well past the long-press
  // time; the other steps follow one another at once.
  const struct {
    const char* name;
    std::vector<const char*> steps;
    Lines out;
  } cases[] = {
      {"single", {"1", "0"}, {"0:0"}},
      {"double", {"1", "0", "1", "0"}, {"1:0"}},
      {"three quick clicks count as double", {"1", "0", "1", "0", "1", "0"}, {"1:0"}},
      {"long press, reported on release", {"1", "hold", "0"}, {"2:0"}},
      {"release without a press", {"0"}, {}},
      {"no truth reading", {"Open", "1", "Open", "Closed"}, {}},
      {"a held second press: single at the pause, long at release", {"1", "0", "1", "hold", "0"}, {"0:0", "2:0"}},
      {"a long press drops the counted click", {"1", "0", "1", "hold", "0", "hold"}, {"0:0", "2:0"}},
  };
  // The cases only wait, so they run side by side, each with its own runtime.
  std::vector<Lines> results(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      Scene scene("click", R"({"longPress":300,"betweenClicks":150})", 4);
      scene.start();
      for (const char* step : cases[i].steps) {
        if (std::string(step) == "hold") {
          std::this_thread::sleep_for(600ms);
        } else {
          scene.send(step);
        }
      }
      scene.fence();
      results[i] = summary(collect(scene, cases[i].out.size()));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].out) << cases[i].name;
}

TEST(Click, SingleComesOnlyAfterThePause) {
  Scene scene("click", R"({"longPress":300,"betweenClicks":150})", 4);
  scene.start();
  scene.send("1");
  const auto released = Steady::now();
  scene.send("0");
  const auto hits = collect(scene, 1);
  ASSERT_EQ(summary(hits), Lines{"0:0"});
  EXPECT_GE(hits[0].at - released, 150ms);
}

TEST(Startup, FiresOnceAfterItsDelayUnlessStoppedFirst) {
  {
    Scene scene("startup", R"({"delay":100})", 1);
    const auto started = Steady::now();
    scene.start();
    const auto hits = collect(scene, 1);
    ASSERT_EQ(summary(hits), Lines{"0:startup"});
    EXPECT_EQ(hits[0].msg.origin, "При запуске");
    EXPECT_GE(hits[0].at - started, 100ms);
  }
  {
    Scene scene("startup", R"({"delay":150})", 1);
    scene.start();
    scene.stop();
    std::this_thread::sleep_for(150ms + kQuiet);
    EXPECT_TRUE(scene.env().take_hits().empty());
  }
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fixed_zone(); }
};

TEST_F(ScheduleTest, PeriodReportsItsStateOnStart) {
  const char* props = R"({"mode":"period","from":"22:00","to":"06:00","emitOnStart":true})";
  const struct {
    SystemTime now;
    Lines out;
  } cases[] = {
      {local(2026, 12, 14, 23, 30), {"0:True"}},
      {local(2026, 12, 15, 5, 0), {"0:True"}},
      {local(2026, 12, 14, 12, 0), {"0:False"}},
  };
  for (const auto& c : cases) {
    FakeClock clock(c.now);
    Scene scene("schedule", props, 1, "Ночь");
    scene.start();
    scene.fence();
    const auto hits = scene.env().take_hits();
    EXPECT_EQ(summary(hits), c.out) << clock_text(c.now);
    if (!hits.empty()) {
      EXPECT_EQ(hits[0].msg.origin, "Ночь");
    }
  }
  // 24-hour period: always inside it.
  FakeClock clock(local(2026, 12, 14, 12, 0));
  Scene all_day("schedule", R"({"mode":"period","from":"08:00","to":"08:00","emitOnStart":true})", 1);
  all_day.start();
  all_day.fence();
  EXPECT_EQ(summary(all_day.env().take_hits()), Lines{"0:True"});
  // Without the flag nothing is said at start.
  Scene quiet("schedule", R"({"mode":"period","from":"22:00","to":"06:00"})", 1);
  quiet.start();
  quiet.fence();
  EXPECT_TRUE(quiet.env().take_hits().empty());
}

TEST_F(ScheduleTest, EdgesAndDailyRunsComeOnceWhenDue) {
  const struct {
    const char* name;
    const char* props;
    SystemTime now;
    Lines out;
  } cases[] = {
      {"period start", R"({"mode":"period","from":"22:00","to":"06:00"})", local(2026, 12, 14, 21, 59, 59, 700),
       {"0:True"}},
      {"period end", R"({"mode":"period","from":"22:00","to":"06:00"})", local(2026, 12, 15, 5, 59, 59, 700),
       {"0:False"}},
      {"24-hour period: the end wins", R"({"mode":"period","from":"08:00","to":"08:00"})",
       local(2026, 12, 15, 7, 59, 59, 700), {"0:False"}},
      // The clock stands still just before 07:00 here; the run is still sent once, as 07:00.
      {"daily", R"({"at":"07:00"})", local(2026, 12, 14, 6, 59, 59, 700), {"0:07:00"}},
      {"daily on an allowed day", R"({"at":"07:00","days":[1]})", local(2026, 12, 14, 6, 59, 59, 700), {"0:07:00"}},
      {"daily on another day", R"({"at":"07:00","days":[2]})", local(2026, 12, 14, 6, 59, 59, 700), {}},
  };
  for (const auto& c : cases) {
    FakeClock clock(c.now);
    Scene scene("schedule", c.props, 1);
    scene.start();
    const auto hits = collect(scene, c.out.size());
    EXPECT_EQ(summary(hits), c.out) << c.name;
    if (!hits.empty()) {
      EXPECT_EQ(hits[0].msg.origin, "Расписание") << c.name;
    }
  }
}

TEST_F(ScheduleTest, UnreadablePeriodIsReported) {
  FakeClock clock(local(2026, 12, 14, 12, 0));
  Scene scene("schedule", R"({"mode":"period","from":"25:00","to":"06:00","emitOnStart":true})", 1, "Ночь");
  scene.start();
  scene.fence();
  EXPECT_TRUE(scene.env().take_hits().empty());
  const auto logs = scene.env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Error);
  EXPECT_EQ(logs[0].node_id, "b");
  EXPECT_EQ(logs[0].node_name, "Ночь");
  EXPECT_EQ(logs[0].text, "не разобрать время периода — проверьте поля «с» и «до»");
}

TEST_F(ScheduleTest, IntervalsBelowASecondBecomeAMinute) {
  FakeClock clock(local(2026, 12, 14, 12, 0, 0, 0));
  Scene short_one("schedule", R"({"mode":"interval","interval":500})", 1);
  Scene zero("schedule", R"({"mode":"interval","interval":0})", 1);
  Scene second("schedule", R"({"mode":"interval","interval":1000})", 1);
  short_one.start();
  zero.start();
  second.start();
  ASSERT_TRUE(second.env().wait_for([&] { return second.env().hit_count_locked() >= 1; }));
  EXPECT_EQ(summary(second.env().take_hits()), Lines{"0:12:00"});
  EXPECT_TRUE(short_one.env().take_hits().empty());
  EXPECT_TRUE(zero.env().take_hits().empty());
}

TEST_F(ScheduleTest, StoppedScheduleSendsNothing) {
  FakeClock clock(local(2026, 12, 14, 6, 59, 59, 800));
  Scene scene("schedule", R"({"at":"07:00"})", 1);
  scene.start();
  scene.stop();
  std::this_thread::sleep_for(200ms + kQuiet);
  EXPECT_TRUE(scene.env().take_hits().empty());
}

}  // namespace
}  // namespace dororiruvi::blocks
