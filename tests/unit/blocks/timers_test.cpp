// Blocks that run timers: pulse ends, delay modes, clicks, start-up and schedules. The scene's
// clock stands still until the test moves it, so every case checks the last moment before a
// timer is due and the moment it is due, and nothing sleeps.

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
using testing::Hit;
using testing::local;
using testing::Scene;
using Lines = std::vector<std::string>;

// Turns each hit into "port:payload", so "2:0" is payload "0" on output 2. Tests can then compare
// ports, payloads and order in one go.
std::vector<std::string> summary(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

Lines published_values(Scene& scene) {
  Lines values;
  for (const auto& p : scene.env().take_published()) values.push_back(p.value);
  return values;
}

// Waits for what a timer callable (run on a blocking thread) hands to the block's outputs.
std::vector<Hit> wait_hits(Scene& scene, std::size_t n) {
  // The result of the wait is ignored on purpose: if too few hits arrive, the caller's comparison
  // fails. With n = 0 the wait ends at once. Everything collected is returned, so an extra hit
  // shows up too.
  scene.env().wait_for([&] { return scene.env().hit_count_locked() >= n; });
  scene.fence();
  return scene.env().take_hits();
}

// Waits (generously) until a timer callable has set the block's next timer: nothing signals that.
bool wait_pending(Scene& scene, std::size_t n) {
  // Polls in real time for about five seconds at least. The count has to match exactly, so a block
  // that sets two timers where one is wanted never satisfies n = 1.
  for (int i = 0; i < 5000; ++i) {
    if (scene.clock().pending() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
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
    // The log shows this name, while the published message still carries the id "relay1".
    scene.env().names["relay1"] = "Лампа";
    scene.start();
    scene.send("x");
    scene.fence();
    // 149 ms of the 150 ms pulse have passed, so the end timer must still be waiting; the next
    // millisecond makes it due.
    scene.advance(149ms);
    EXPECT_EQ(scene.clock().pending(), 1u) << c.value << ": the end came early";
    scene.advance(1ms);
    ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().published_count_locked() >= 2; })) << c.value;
    for (const auto& p : scene.env().take_published()) {
      EXPECT_EQ(p.device_id, "relay1");
      EXPECT_TRUE(p.retain);
    }
    // Only two lines are expected. Asking for a third gives an unwanted one time to appear, so the
    // size check below means something; the result of the wait does not matter.
    scene.env().wait_for([&] { return scene.env().log_count_locked() >= 3; });
    const auto logs = scene.env().take_logs();
    ASSERT_EQ(logs.size(), 2u) << c.value;
    EXPECT_EQ(logs[0].text, "Лампа · State ← " + c.published[0]);
    EXPECT_EQ(logs[1].level, LogLevel::Action);
    EXPECT_EQ(logs[1].text, "Лампа · State ← " + c.published[1] + " (конец импульса)");
  }
}

TEST(Pulse, StoppedScenarioSendsNoEnd) {
  Scene scene("device_action", R"({"deviceId":"relay1","action":"pulse","pulse":150})", 1);
  scene.start();
  scene.send("x");
  scene.fence();
  // Stopping has to cancel the timer for the pulse's end, not merely ignore it when it fires,
  // hence the check that nothing is pending.
  scene.stop();
  EXPECT_EQ(scene.clock().pending(), 0u);
  scene.clock().advance(1h);
  // The props name no value, so the pulse starts with "True"; the closing "False" never follows.
  EXPECT_EQ(published_values(scene), Lines{"True"});
}

TEST(Delay, DebounceSendsOnlyTheLastOfABurst) {
  // Each message restarts the 300 ms wait. a comes at 0, b at 50 and c at 100, so c is due at 400:
  // the clock stands at 399 for the empty check and at 400 for the hit.
  Scene scene("delay", R"({"mode":"debounce","duration":300})", 1);
  scene.start();
  scene.send("a");
  scene.advance(50ms);
  scene.send("b");
  scene.advance(50ms);
  scene.send("c");
  scene.advance(299ms);
  EXPECT_TRUE(scene.env().take_hits().empty());
  scene.advance(1ms);
  EXPECT_EQ(summary(scene.env().take_hits()), Lines{"0:c"});
  // The hour shows that a and b were dropped rather than put off. Hits already taken do not come
  // back, so the list must be empty.
  scene.advance(1h);
  EXPECT_TRUE(scene.env().take_hits().empty());
}

TEST(Delay, ThrottleDropsWhatComesTooSoon) {
  // The 500 ms window runs from the last message let through, and dropped ones do not extend it. c
  // at 499 is dropped, yet d at 500 passes; e at 600 is only 100 ms after d and is dropped.
  Scene scene("delay", R"({"mode":"throttle","duration":500})", 1);
  scene.start();
  scene.send("a");
  scene.advance(50ms);
  scene.send("b");
  scene.advance(449ms);
  scene.send("c");  // 499 ms after a
  scene.advance(1ms);
  scene.send("d");  // 500 ms after a
  scene.advance(100ms);
  scene.send("e");
  EXPECT_EQ(summary(scene.run({})), (Lines{"0:a", "0:d"}));
}

TEST(Delay, DelaySendsEveryMessageLate) {
  // A missing mode and an unknown one both act as a plain delay.
  for (const char* props : {R"({"duration":150})", R"({"mode":"other","duration":150})"}) {
    Scene scene("delay", props, 1);
    scene.start();
    scene.send("a");
    scene.send("b");
    scene.advance(10ms);
    // Every message has its own timer. a and b, sent at 0, are due at 150, and c, sent at 10, is
    // due at 160; a shared timer would merge them or shift one of them.
    scene.send("c");
    scene.advance(139ms);
    EXPECT_TRUE(scene.env().take_hits().empty()) << props;
    scene.advance(1ms);
    EXPECT_EQ(summary(scene.env().take_hits()), (Lines{"0:a", "0:b"})) << props;
    scene.advance(10ms);
    EXPECT_EQ(summary(scene.env().take_hits()), Lines{"0:c"}) << props;
  }
}

TEST(Click, SingleDoubleAndLongPresses) {
  // Long press from 300 ms, 150 ms pause between clicks. "+N" moves the clock by N ms; the other
  // steps follow one another at once. At the end the clock moves well past every pause.
  const struct {
    const char* name;
    std::vector<const char*> steps;
    Lines out;
  } cases[] = {
      {"single", {"1", "0"}, {"0:0"}},
      {"double", {"1", "0", "1", "0"}, {"1:0"}},
      {"three quick clicks count as double", {"1", "0", "1", "0", "1", "0"}, {"1:0"}},
      {"long press, reported on release", {"1", "+600", "0"}, {"2:0"}},
      {"held just under the long-press time", {"1", "+299", "0"}, {"0:0"}},
      {"held exactly the long-press time", {"1", "+300", "0"}, {"2:0"}},
      {"second click just inside the pause", {"1", "0", "+149", "1", "0"}, {"1:0"}},
      {"second click when the pause is over", {"1", "0", "+150", "1", "0"}, {"0:0", "0:0"}},
      {"release without a press", {"0"}, {}},
      {"no truth reading", {"Open", "1", "Open", "Closed"}, {}},
      {"a held second press: single at the pause, long at release", {"1", "0", "1", "+600", "0"}, {"0:0", "2:0"}},
      {"a long press drops the counted click", {"1", "0", "1", "+600", "0", "+600"}, {"0:0", "2:0"}},
  };
  for (const auto& c : cases) {
    Scene scene("click", R"({"longPress":300,"betweenClicks":150})", 4);
    scene.start();
    for (const std::string step : c.steps) {
      // A step such as "+600" only moves the clock, by stoi("600") ms, and never reaches the
      // block.
      if (step.front() == '+') {
        scene.advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
      } else {
        scene.send(step);
      }
    }
    scene.fence();
    scene.advance(1h);
    EXPECT_EQ(summary(scene.env().take_hits()), c.out) << c.name;
  }
}

// A release alone cannot be reported as a single, since a second click may still follow. The hit
// therefore comes when the 150 ms pause ends, not at the release.
TEST(Click, SingleComesOnlyAfterThePause) {
  Scene scene("click", R"({"longPress":300,"betweenClicks":150})", 4);
  scene.start();
  scene.send("1");
  scene.send("0");
  scene.advance(149ms);
  EXPECT_TRUE(scene.env().take_hits().empty());
  scene.advance(1ms);
  EXPECT_EQ(summary(scene.env().take_hits()), Lines{"0:0"});
}

TEST(Startup, FiresOnceAfterItsDelayUnlessStoppedFirst) {
  {
    Scene scene("startup", R"({"delay":100})", 1);
    scene.start();
    scene.advance(99ms);
    // At 99 ms of 100 the timer is still waiting. Once it has fired nothing is pending, so the
    // block does not set it again.
    EXPECT_EQ(scene.clock().pending(), 1u);
    scene.advance(1ms);
    const auto hits = wait_hits(scene, 1);
    ASSERT_EQ(summary(hits), Lines{"0:startup"});
    EXPECT_EQ(hits[0].msg.origin, "При запуске");
    EXPECT_EQ(scene.clock().pending(), 0u);
  }
  {
    Scene scene("startup", R"({"delay":150})", 1);
    scene.start();
    // Stopped before its 150 ms are over, the block must take its timer back and stay silent
    // however far the clock moves.
    scene.stop();
    EXPECT_EQ(scene.clock().pending(), 0u);
    scene.clock().advance(1h);
    EXPECT_TRUE(scene.env().take_hits().empty());
  }
}

// Schedules are given in local time, so the zone is fixed before each test; otherwise the expected
// hours would depend on the machine.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fixed_zone(); }
};

TEST_F(ScheduleTest, PeriodReportsItsStateOnStart) {
  // From is later than to, so the period crosses midnight: 23:30 and 05:00 are inside it and 12:00
  // is outside.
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
    Scene scene("schedule", props, 1, "Ночь");
    // The wall clock is set before start(), because the state reported at start is worked out from
    // it.
    scene.clock().set_wall(c.now);
    scene.start();
    scene.fence();
    const auto hits = scene.env().take_hits();
    EXPECT_EQ(summary(hits), c.out) << clock_text(c.now);
    if (!hits.empty()) {
      EXPECT_EQ(hits[0].msg.origin, "Ночь");
    }
  }
  // 24-hour period: always inside it.
  Scene all_day("schedule", R"({"mode":"period","from":"08:00","to":"08:00","emitOnStart":true})", 1);
  all_day.clock().set_wall(local(2026, 12, 14, 12, 0));
  all_day.start();
  all_day.fence();
  EXPECT_EQ(summary(all_day.env().take_hits()), Lines{"0:True"});
  // Without the flag nothing is said at start.
  Scene quiet("schedule", R"({"mode":"period","from":"22:00","to":"06:00"})", 1);
  quiet.clock().set_wall(local(2026, 12, 14, 12, 0));
  quiet.start();
  quiet.fence();
  EXPECT_TRUE(quiet.env().take_hits().empty());
}

TEST_F(ScheduleTest, EdgesAndDailyRunsComeOnceWhenDue) {
  // Each case starts 300 ms before its moment.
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
      {"daily", R"({"at":"07:00"})", local(2026, 12, 14, 6, 59, 59, 700), {"0:07:00"}},
      {"daily on an allowed day", R"({"at":"07:00","days":[1]})", local(2026, 12, 14, 6, 59, 59, 700), {"0:07:00"}},
      {"daily on another day", R"({"at":"07:00","days":[2]})", local(2026, 12, 14, 6, 59, 59, 700), {}},
  };
  for (const auto& c : cases) {
    Scene scene("schedule", c.props, 1);
    scene.clock().set_wall(c.now);
    scene.start();
    scene.advance(299ms);
    // A timer is set even where today is not an allowed day; that case differs only in sending
    // nothing at 07:00.
    EXPECT_EQ(scene.clock().pending(), 1u) << c.name;
    EXPECT_TRUE(scene.env().take_hits().empty()) << c.name;
    scene.advance(1ms);
    // For the case without output the size is 0, so this does not wait for a hit and only fences.
    const auto hits = wait_hits(scene, c.out.size());
    EXPECT_EQ(summary(hits), c.out) << c.name;
    if (!hits.empty()) {
      // The scene was given no name, so the origin falls back to this text; a named block reports
      // its own name, as in the start test.
      EXPECT_EQ(hits[0].msg.origin, "Расписание") << c.name;
    }
    // The next run is planned once, well after this one.
    ASSERT_TRUE(wait_pending(scene, 1)) << c.name;
    // A run planned again for the same moment would fire within this minute.
    scene.advance(1min);
    EXPECT_TRUE(scene.env().take_hits().empty()) << c.name;
  }
}

TEST_F(ScheduleTest, UnreadablePeriodIsReported) {
  Scene scene("schedule", R"({"mode":"period","from":"25:00","to":"06:00","emitOnStart":true})", 1, "Ночь");
  scene.clock().set_wall(local(2026, 12, 14, 12, 0));
  scene.start();
  scene.fence();
  // emitOnStart is set, but with 25:00 there is no period to judge, so the error takes the place
  // of a state.
  EXPECT_TRUE(scene.env().take_hits().empty());
  const auto logs = scene.env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Error);
  EXPECT_EQ(logs[0].node_id, "b");
  EXPECT_EQ(logs[0].node_name, "Ночь");
  EXPECT_EQ(logs[0].text, "не разобрать время периода — проверьте поля «с» и «до»");
}

TEST_F(ScheduleTest, IntervalsBelowASecondBecomeAMinute) {
  // 1000 ms is the shortest interval kept; 999 and 0 both turn into a full minute.
  const struct {
    const char* props;
    std::chrono::milliseconds first;
  } cases[] = {
      {R"({"mode":"interval","interval":1000})", 1s},
      {R"({"mode":"interval","interval":999})", 1min},
      {R"({"mode":"interval","interval":0})", 1min},
  };
  for (const auto& c : cases) {
    Scene scene("schedule", c.props, 1);
    // Starting on a whole minute makes the payload predictable: after one second the time still
    // reads 12:00, after one minute 12:01. With the port in front, these are "0:12:00" and
    // "0:12:01".
    scene.clock().set_wall(local(2026, 12, 14, 12, 0, 0, 0));
    scene.start();
    scene.advance(c.first - 1ms);
    EXPECT_TRUE(scene.env().take_hits().empty()) << c.props;
    scene.advance(1ms);
    EXPECT_EQ(summary(wait_hits(scene, 1)), Lines{"0:12:0" + std::string(c.first == 1s ? "0" : "1")}) << c.props;
    // Then again after the same wait.
    ASSERT_TRUE(wait_pending(scene, 1)) << c.props;
    // The clock may move only once the next timer is set. Moved earlier, it would pass before the
    // block had planned the run, and the hit would come late.
    scene.advance(c.first);
    EXPECT_EQ(wait_hits(scene, 1).size(), 1u) << c.props;
  }
}

TEST_F(ScheduleTest, StoppedScheduleSendsNothing) {
  Scene scene("schedule", R"({"at":"07:00"})", 1);
  // 200 ms before 07:00, so the hour below carries the clock well past the run that stop()
  // cancelled.
  scene.clock().set_wall(local(2026, 12, 14, 6, 59, 59, 800));
  scene.start();
  scene.stop();
  EXPECT_EQ(scene.clock().pending(), 0u);
  scene.clock().advance(1h);
  EXPECT_TRUE(scene.env().take_hits().empty());
}

}  // namespace
}  // namespace dororiruvi::blocks
