// The test clock and the two lanes of the blocking pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/work_pool.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInOrderWithTheClockAtEachDeadline) {
  const SystemTime wall{std::chrono::seconds(1'000'000)};
  ManualClock clock(wall);
  const SteadyTime t0 = clock.steady_now();
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string((clock.steady_now() - t0) / 1ms)); };
  };
  clock.call_at(t0 + 30ms, note("c"));
  clock.call_at(t0 + 10ms, note("a"));
  clock.call_at(t0 + 10ms, note("a2"));  // same deadline: order of setting
  const auto dropped = clock.call_at(t0 + 20ms, note("x"));
  // Set from a callback and due within the same advance.
  clock.call_at(t0 + 15ms, [&] {
    fired.push_back("b@15");
    clock.call_at(clock.steady_now() + 5ms, note("b+5"));
  });
  clock.call_at(t0 + 31ms, note("late"));
  clock.cancel(dropped);
  clock.cancel(dropped);  // twice is harmless
  EXPECT_EQ(clock.pending(), 5u);
  EXPECT_EQ(clock.next_due(), t0 + 10ms);

  clock.advance(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "a2@10", "b@15", "b+5@20", "c@30"}));
  EXPECT_EQ(clock.now(), wall + 30ms);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(fired.back(), "late@31");
  EXPECT_EQ(clock.next_due(), std::nullopt);

  // A moment already passed fires at the next advance, also a zero one.
  clock.call_at(t0, note("past"));
  clock.advance(0ms);
  EXPECT_EQ(fired.back(), "past@31");
  // Moving the wall reading alone touches no timer.
  clock.call_at(clock.steady_now() + 1ms, note("kept"));
  clock.set_wall(wall - 1h);
  EXPECT_EQ(clock.now(), wall - 1h);
  EXPECT_EQ(clock.pending(), 1u);
}

TEST(WorkPool, ShortStepsNeverWaitBehindLongTasks) {
  WorkPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> long_done{0};
  // More long tasks than the pool has threads of either kind.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.spawn([gate, &long_done] {
      gate.wait();
      ++long_done;
    }));
  }
  std::promise<void> ran;
  ASSERT_TRUE(pool.post([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  pool.stop();  // runs what is queued, then joins
  EXPECT_EQ(long_done.load(), 4);
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_FALSE(pool.spawn([] {}));
}

}  // namespace
}  // namespace dororiruvi
