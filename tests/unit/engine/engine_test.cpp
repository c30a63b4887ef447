#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/engine.h"
#include "engine/runtime.h"
#include "unit/engine/recording_env.h"

namespace dororiruvi::engine {
namespace {

using testing::RecordingEnv;
using testing::ScenarioBuilder;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_test_blocks(); }

  RecordingEnv env;
  Engine engine{env};
};

// A scenario that announces its start through a start-up block and reacts to d1/State.
model::Scenario reacting(std::string id) {
  return ScenarioBuilder(id, "Имя " + id)
      .node("boot", "boot")
      .node("w", "watch", R"({"key":"d1/State"})")
      .node("p", "probe")
      .wire("boot", "p")
      .wire("w", "p")
      .s;
}

TEST_F(EngineTest, ApplyStartsEnabledAndReportsBrokenScenarios) {
  auto broken = ScenarioBuilder("bad", "Плохой").node("n1", "pass").node("n2", "pass").node("n3", "nope").s;
  const auto errors =
      engine.apply({reacting("on"), ScenarioBuilder("off").node("b", "boot").disabled().s, broken});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].scenario_id, "bad");
  EXPECT_EQ(errors[0].message, "блок \"n3\": неизвестный тип блока \"nope\"");
  EXPECT_EQ(json_text(to_json(errors[0])),
            R"({"scenarioId":"bad","message":"блок \"n3\": неизвестный тип блока \"nope\""})");
  EXPECT_EQ(engine.errors().size(), 1u);
  EXPECT_TRUE(engine.running("on"));
  EXPECT_FALSE(engine.running("off"));
  EXPECT_FALSE(engine.running("bad"));

  ASSERT_TRUE(env.wait_until([&] { return env.count_logs("payload=boot origin=При запуске port=0 k=-") == 1; }));
  bool found = false;
  for (const auto& e : env.logs()) {
    if (e.text.starts_with("сценарий не запущен: ")) {
      found = true;
      EXPECT_EQ(e.text, "сценарий не запущен: блок \"n3\": неизвестный тип блока \"nope\"");
      EXPECT_EQ(e.scenario_id, "bad");
      EXPECT_EQ(e.scenario_name, "Плохой");
      EXPECT_EQ(e.level, LogLevel::Error);
      EXPECT_TRUE(e.node_id.empty());
      EXPECT_EQ(e.at, 0);  // stamped by the environment
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(env.count_logs("сценарий запущен"), 1u);
}

// Which scenarios an apply restarts: only those added, changed (a new save included), enabled
// again or whose block types changed; the others keep running untouched, and the key index
// follows the set.
TEST_F(EngineTest, ApplyRestartsOnlyWhatChanged) {
  const auto with = [](model::Scenario s, const std::function<void(model::Scenario&)>& change) {
    change(s);
    return s;
  };
  const model::Scenario a = reacting("a");
  const model::Scenario b = reacting("b");
  const model::Scenario moved = with(a, [](model::Scenario& s) { s.nodes[2].x += 40; s.nodes[2].y = -7; });
  const model::Scenario saved = with(b, [](model::Scenario& s) { s.updated_at = 1765000000000; });
  const model::Scenario retuned = with(saved, [](model::Scenario& s) {
    s.nodes[3].props = std::make_shared<const Json>(Json::parse(R"({"key":"d1/State","x":1})"));
  });
  const model::Scenario renamed = with(retuned, [](model::Scenario& s) { s.name = "Другое имя"; });
  const model::Scenario rewired = with(renamed, [](model::Scenario& s) { s.wires.back().id = "другой"; });
  const model::Scenario off = with(rewired, [](model::Scenario& s) { s.enabled = false; });
  const model::Scenario broken = ScenarioBuilder("c").node("x", "nope").s;
  const struct {
    const char* what;
    std::vector<model::Scenario> list;
    std::set<std::string> started;
    std::set<std::string> running;  // each watches d1/State once
    bool new_types = false;
  } steps[] = {
      {"first apply", {a, b}, {"a", "b"}, {"a", "b"}},
      {"the same list", {a, b}, {}, {"a", "b"}},
      {"a block moved on the canvas", {moved, b}, {}, {"a", "b"}},
      {"b saved again unchanged", {moved, saved}, {"b"}, {"a", "b"}},
      {"b's block settings", {moved, retuned}, {"b"}, {"a", "b"}},
      {"b renamed", {moved, renamed}, {"b"}, {"a", "b"}},
      {"b rewired", {moved, rewired}, {"b"}, {"a", "b"}},
      {"b disabled", {moved, off}, {}, {"a"}},
      {"b enabled again", {moved, rewired}, {"b"}, {"a", "b"}},
      {"a removed", {rewired}, {}, {"b"}},
      {"a back", {moved, rewired}, {"a"}, {"a", "b"}},
      {"a broken one added", {moved, rewired, broken}, {}, {"a", "b"}},
      {"the block types registered again", {moved, rewired, broken}, {"a", "b"}, {"a", "b"}, true},
  };
  for (const auto& step : steps) {
    if (step.new_types) testing::register_test_blocks();
    const std::size_t seen = env.logs().size();
    const auto errors = engine.apply(step.list);
    // A runtime logs its start before apply returns; its start-up block reports a moment later.
    const auto logs = env.logs();
    std::set<std::string> started;
    std::size_t refused = 0;
    for (std::size_t i = seen; i < logs.size(); ++i) {
      if (logs[i].text == "сценарий запущен") started.insert(logs[i].scenario_id);
      if (logs[i].text.starts_with("сценарий не запущен: ")) ++refused;
    }
    EXPECT_EQ(started, step.started) << step.what;
    // The broken scenario is compiled and refused on every apply, as the first time.
    const std::size_t broken_count = step.list.back().id == "c" ? 1 : 0;
    EXPECT_EQ(errors.size(), broken_count) << step.what;
    EXPECT_EQ(refused, broken_count) << step.what;
    EXPECT_EQ(engine.errors().size(), broken_count) << step.what;
    for (const auto& id : {"a", "b", "c"}) EXPECT_EQ(engine.running(id), step.running.contains(id)) << step.what << " " << id;
    EXPECT_EQ(engine.watching("d1/State"), step.running.size()) << step.what;
    ASSERT_TRUE(env.wait_until([&] {
      return env.count_logs("payload=boot origin=При запуске port=0 k=-") == env.count_logs("сценарий запущен");
    })) << step.what;
  }
  // One runtime per scenario, each reached once by the event its trigger watches.
  env.clear();
  engine.dispatch(testing::device_event("d1", "State", "on"));
  for (const auto& id : {"a", "b"}) engine.trigger(id, "flusher", "flush");
  ASSERT_TRUE(env.wait_until([&] { return env.count_logs("payload=flush origin=Передать port=0 k=-") == 2; }));
  EXPECT_EQ(env.count_logs("payload=on origin=Событие port=0 k=-"), 2u);
  EXPECT_EQ(env.count_logs("payload=boot origin=При запуске port=0 k=-"), 0u);
}

// Counters must only grow while a scenario runs on, whether an apply leaves its runtime or
// replaces it; a scenario that stopped drops out, so the series stay as many as the scenarios.
TEST_F(EngineTest, CountsCarryOverAnApply) {
  const auto runs_of = [&](const std::string& id) -> std::int64_t {
    for (const auto& c : engine.counts()) {
      if (c.id == id) return static_cast<std::int64_t>(c.runs);
    }
    return -1;
  };
  engine.apply({reacting("a"), reacting("b")});
  engine.dispatch(testing::device_event("d1", "State", "on"));
  ASSERT_TRUE(env.wait_until([&] { return runs_of("a") == 2 && runs_of("b") == 2; }));  // boot, event
  model::Scenario saved = reacting("a");
  saved.updated_at = 1;
  engine.apply({saved});
  ASSERT_TRUE(env.wait_until([&] { return runs_of("a") == 3; }));  // boots again
  EXPECT_EQ(runs_of("b"), -1);
  engine.apply({saved});  // left running: nothing is carried twice
  saved.updated_at = 2;
  engine.apply({saved});
  ASSERT_TRUE(env.wait_until([&] { return runs_of("a") == 4; }));
  engine.trigger("a", "flusher", "flush");
  ASSERT_TRUE(env.wait_until([&] { return runs_of("a") == 5; }));
  EXPECT_EQ(engine.counts().size(), 1u);
  EXPECT_EQ(engine.counts()[0].errors, 0u);
  EXPECT_TRUE(engine.stalled().empty());
}

TEST_F(EngineTest, TriggerKicksFromTheBlock) {
  engine.apply({reacting("a")});
  EXPECT_FALSE(engine.trigger("missing", "p", "x"));
  EXPECT_TRUE(engine.trigger("a", "nobody", "x"));  // ignored, but the scenario runs
  EXPECT_TRUE(engine.trigger("a", "boot", "руками"));
  ASSERT_TRUE(env.wait_until([&] { return env.count_logs("payload=руками origin=При запуске port=0 k=-") == 1; }));
  // The kicked block itself is not processed: the message leaves its output.
  for (const auto& id : env.processed()) EXPECT_EQ(id, "p");
}

// Device reports arrive on several threads while scenarios are applied again and again; a race
// here shows under ThreadSanitizer, a lost or doubled runtime in the counts.
TEST_F(EngineTest, DispatchDuringApplyAndStop) {
  std::vector<model::Scenario> list = {reacting("a"), reacting("b")};
  engine.apply(list);
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      const DeviceEvent event = testing::device_event("d1", "State", "1");
      for (int i = 0; i < 2000 && !done.load(); ++i) {
        engine.dispatch(event);
        (void)engine.trigger("a", "w", "m");
        (void)engine.running("b");
      }
    });
  }
  // "a" is saved anew each time and replaced; "b" runs on.
  for (int i = 0; i < 5; ++i) {
    list[0].updated_at = i + 1;
    engine.apply(list);
  }
  done = true;
  for (auto& t : senders) t.join();
  engine.stop();
  EXPECT_EQ(env.count_logs("сценарий запущен"), 7u);
  EXPECT_FALSE(engine.running("a"));
}

// Each event reaches only the scenarios whose triggers watch its key: one with two triggers on it
// once (and both fire), one watching two keys under both, the rest never.
TEST_F(EngineTest, EventsReachOnlyTheScenariosWatchingTheirKey) {
  auto watching = [](std::string id, std::vector<std::string> keys) {
    ScenarioBuilder b(id, "Имя " + id);
    b.node("p", "probe");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string w = "w" + std::to_string(i);
      b.node(w, "watch", R"({"key":")" + keys[i] + R"("})").wire(w, "p");
    }
    return b.s;
  };
  engine.apply({watching("a", {"d1/State"}), watching("b", {"d2/State"}), watching("both", {"d1/State", "d2/State"}),
                watching("twice", {"d1/State", "d1/State"}), watching("none", {})});
  EXPECT_EQ(engine.watching("d1/State"), 3u);
  EXPECT_EQ(engine.watching("d2/State"), 2u);
  EXPECT_EQ(engine.watching("d3/State"), 0u);

  engine.dispatch(testing::device_event("d1", "State", "x"));
  engine.dispatch(testing::device_event("d3", "State", "x"));
  for (const auto& id : {"a", "both", "twice"}) engine.trigger(id, "flusher", "flush");
  ASSERT_TRUE(env.wait_until([&] { return env.count_logs("payload=flush origin=Передать port=0 k=-") == 3; }));
  std::multiset<std::string> reached;
  for (const auto& e : env.logs()) {
    if (e.text == "payload=x origin=Событие port=0 k=-") reached.insert(e.scenario_id);
  }
  EXPECT_EQ(reached, (std::multiset<std::string>{"a", "both", "twice", "twice"}));

  engine.apply({watching("b", {"d2/State"})});
  EXPECT_EQ(engine.watching("d1/State"), 0u);
  EXPECT_EQ(engine.watching("d2/State"), 1u);
  engine.stop();
  EXPECT_EQ(engine.watching("d2/State"), 0u);
}

TEST(EnvJson, RecordsLeaveOutEmptyKeys) {
  LogEntry bare;
  bare.level = LogLevel::Action;
  bare.text = "t";
  bare.at = 5;
  EXPECT_EQ(json_text(to_json(bare)), R"({"level":"action","text":"t","at":5})");
  LogEntry full{"s", "Сц", "n", "Блок", LogLevel::Warn, "x", 7};
  EXPECT_EQ(json_text(to_json(full)),
            R"({"scenarioId":"s","scenarioName":"Сц","nodeId":"n","nodeName":"Блок","level":"warn","text":"x","at":7})");
  TraceEvent wire{"s", "", "w1", "", TraceKind::Wire, 9};
  EXPECT_EQ(json_text(to_json(wire)), R"({"scenarioId":"s","wireId":"w1","kind":"wire","at":9})");
  TraceEvent node{"s", "n1", "", "1", TraceKind::Node, 9};
  EXPECT_EQ(json_text(to_json(node)), R"({"scenarioId":"s","nodeId":"n1","payload":"1","kind":"node","at":9})");
  EXPECT_EQ(testing::device_event("d", "State", "1").key(), "d/State");
}

}  // namespace
}  // namespace dororiruvi::engine
