// Real blocks under the engine while other scenarios are applied: a scenario nobody changed keeps
// its pending delays, its counters and its start-up, and a changed one starts afresh. The clock
// stands still until the test moves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using testing::Hit;
using Lines = std::vector<std::string>;

Lines summary(const std::vector<Hit>& hits) {
  Lines out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

model::Wire wire(std::string from, int port, std::string to) {
  model::Wire w;
  w.id = from + ":" + std::to_string(port) + "->" + to;
  w.from = {std::move(from), port};
  w.to = {std::move(to), 0};
  return w;
}

model::Node node(std::string id, std::string type, const char* props = nullptr) {
  if (props == nullptr) return testing::make_node(std::move(id), std::move(type));
  const Json bag = Json::parse(props);
  return testing::make_node(std::move(id), std::move(type), &bag);
}

// A hall light: motion, then the lamp goes off two minutes later (probe p<k>); a counter of
// presses (p<k+1>); a start-up block that puts the kitchen in a known state a second after the
// scenario starts (p<k+2>).
model::Scenario hall(std::string id = "hall", int k = 0) {
  const auto probe = [k](int i) { return std::string(1, 'p') + std::to_string(k + i); };
  model::Scenario s;
  s.id = std::move(id);
  s.name = "Прихожая";
  s.enabled = true;
  s.updated_at = 1765000000000;
  s.nodes = {node("motion", "manual"), node("hold", "delay", R"({"duration":120000})"), node(probe(0), "probe"),
             node("press", "manual"),  node("count", "counter", R"({"limit":100})"),  node(probe(1), "probe"),
             node("boot", "startup", R"({"delay":1000})"), node(probe(2), "probe"),
             node("fence", "manual"), node("pfence", "probe")};
  s.wires = {wire("motion", 0, "hold"), wire("hold", 0, probe(0)), wire("press", 0, "count"),
             wire("count", 0, probe(1)), wire("count", 1, probe(1)), wire("boot", 0, probe(2)),
             wire("fence", 0, "pfence")};
  return s;
}

model::Scenario other(std::int64_t saved_at) {
  model::Scenario s;
  s.id = "other";
  s.name = "Другой";
  s.enabled = true;
  s.updated_at = saved_at;
  s.nodes = {node("go", "manual"), node("count", "counter")};
  s.wires = {wire("go", 0, "count")};
  return s;
}

class House {
 public:
  House() {
    testing::ensure_registered();
    env_.services_record.io = &io_.context();
    env_.services_record.work = &work_;
    env_.services_record.clock = &clock_;
  }
  // No timer handler may still hand work to the pool when it goes, and the runtimes must go
  // while the environment and the io_context of their timers still exist.
  ~House() {
    engine_.stop();
    io_.stop();
    work_.stop();
  }

  engine::Engine& engine() { return engine_; }
  ManualClock& clock() { return clock_; }
  testing::RecordingEnv& env() { return env_; }

  // The halls that fence() waits for.
  std::vector<std::string> halls = {"hall"};

  void kick(const std::string& block, std::string payload = "True", const std::string& scenario = "hall") {
    ASSERT_TRUE(engine_.trigger(scenario, block, std::move(payload)));
  }
  // Returns once everything the halls queued before has been processed.
  void fence() {
    std::size_t before = 0;
    env_.wait_for([&] {
      before = env_.fence_count_locked();
      return true;
    });
    for (const auto& id : halls) kick("fence", "fence", id);
    ASSERT_TRUE(env_.wait_for([&] { return env_.fence_count_locked() >= before + halls.size(); }));
  }
  // Moves the clock and returns once whatever the timers that came due started has run: timer
  // callables (the start-up's message) go through the one short-step thread in order, so a
  // step posted after them runs after them.
  void advance(std::chrono::nanoseconds d) {
    fence();
    clock_.advance(d);
    std::promise<void> drained;
    ASSERT_TRUE(work_.post([&drained] { drained.set_value(); }));
    drained.get_future().wait();
    fence();
  }
  // Sorted: the halls run on workers of their own.
  Lines take_hits() {
    Lines hits = summary(env_.take_hits());
    std::sort(hits.begin(), hits.end());
    return hits;
  }

 private:
  IoPool io_{1};
  ManualClock clock_;
  testing::RecordingEnv env_;
  WorkPool work_{1};
  engine::Engine engine_{env_};
};

TEST(ApplyAnother, LeavesAPendingDelayACounterAndTheStartUpAlone) {
  House h;
  model::Scenario b = other(1);
  ASSERT_TRUE(h.engine().apply({hall(), b}).empty());
  h.advance(1s);
  EXPECT_EQ(h.take_hits(), Lines{"2:startup"});
  h.kick("press");
  h.kick("press");
  h.kick("motion", "False");
  h.fence();
  EXPECT_EQ(h.take_hits(), (Lines{"1:1", "1:2"}));
  ASSERT_EQ(h.clock().pending(), 1u);  // the lamp's delay

  // Another scenario saved three times, renamed once: the lamp's delay runs on, and the hall's
  // start-up does not come again.
  for (int i = 2; i <= 4; ++i) {
    b.updated_at = i;
    if (i == 3) b.name = "Переименован";
    ASSERT_TRUE(h.engine().apply({hall(), b}).empty()) << i;
    EXPECT_TRUE(h.engine().running("hall"));
    h.advance(i < 4 ? 50s : 19s);
    EXPECT_TRUE(h.take_hits().empty()) << i;
  }
  h.advance(1s);  // two minutes after the motion
  EXPECT_EQ(h.take_hits(), Lines{"0:False"});
  h.kick("press");
  h.fence();
  EXPECT_EQ(h.take_hits(), Lines{"1:3"});
  h.advance(1h);
  EXPECT_TRUE(h.take_hits().empty());
}

// The changed hall starts afresh (its delay and count gone, its start-up again); the porch
// beside it carries on.
TEST(ApplyAnother, RestartsTheChangedScenarioOnly) {
  House h;
  h.halls = {"hall", "porch"};
  model::Scenario changed = hall();
  ASSERT_TRUE(h.engine().apply({changed, hall("porch", 3)}).empty());
  h.advance(1s);
  EXPECT_EQ(h.take_hits(), (Lines{"2:startup", "5:startup"}));
  for (const auto& id : h.halls) {
    h.kick("press", "True", id);
    h.kick("motion", "False", id);
  }
  h.fence();
  EXPECT_EQ(h.take_hits(), (Lines{"1:1", "4:1"}));

  changed.updated_at += 1;  // saved again, the same graph
  ASSERT_TRUE(h.engine().apply({changed, hall("porch", 3)}).empty());
  h.advance(1s);
  EXPECT_EQ(h.take_hits(), Lines{"2:startup"});
  for (const auto& id : h.halls) h.kick("press", "True", id);
  h.fence();
  EXPECT_EQ(h.take_hits(), (Lines{"1:1", "4:2"}));
  h.advance(119s);  // two minutes after the motion
  EXPECT_EQ(h.take_hits(), Lines{"3:False"});
  h.advance(1h);
  EXPECT_TRUE(h.take_hits().empty());
  EXPECT_EQ(h.clock().pending(), 0u);
}

}  // namespace
}  // namespace dororiruvi::blocks
