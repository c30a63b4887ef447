// The run history: its bounds drop the oldest runs first, it survives a write and a read back,
// a broken file is left aside, and a runtime's run cut at the step limit says so.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/files.h"
#include "engine/runtime.h"
#include "runs/runs.h"
#include "unit/engine/recording_env.h"
#include "unit/store/temp_dir.h"

namespace dororiruvi::runs {
namespace {

using store::testing::TempDir;

std::int64_t g_now = 1'000'000;

Store make_store(const std::string& path, Limits limits = {}) {
  return Store(path, limits, [] { return g_now; });
}

// A finished run of `steps` steps with payloads of `bytes` bytes, started at `at`.
std::uint64_t add_run(Store& store, const std::string& scenario, std::int64_t at, std::size_t steps = 1,
                      std::size_t bytes = 10) {
  const BlockRef trigger = make_block("t", "Триггер", "manual", {{"w"}});
  const std::uint64_t id = store.begin(scenario, trigger, false, at, "x");
  auto run = std::make_shared<runs::Run>();
  run->id = id;
  run->started_at = at;
  run->trigger = trigger;
  run->step_count = steps;
  for (std::size_t i = 0; i < steps; ++i) {
    Step s;
    s.block = make_block("b" + std::to_string(i), "Блок", "pass", {{"w"}});
    s.payload = std::string(bytes, 'x');
    s.outputs = 1;  // output 0
    s.log = {LogLine{LogLevel::Action, "Лампа · State ← True"}};
    s.command = Command{"lamp", "State", "True", Sent::Acked, 4.5, ""};
    run->steps.push_back(std::move(s));
  }
  store.finish(scenario, run);
  return id;
}

std::vector<std::uint64_t> ids(const Store& store, const std::string& scenario) {
  std::vector<std::uint64_t> out;
  const Json list = store.list_json(scenario);
  for (const auto& r : list["runs"]) out.push_back(r["id"].get<std::uint64_t>());
  return out;
}

TEST(RunStore, BoundsDropTheOldestRuns) {
  // By count per scenario.
  Store counted = make_store("", Limits{.keep = 3});
  for (int i = 0; i < 5; ++i) add_run(counted, "s", i);
  EXPECT_EQ(ids(counted, "s"), (std::vector<std::uint64_t>{5, 4, 3}));

  // By bytes per scenario: each run of ~10 KiB, 25 KiB allowed.
  Store per_scenario = make_store("", Limits{.keep = 20, .scenario_bytes = 25 * 1024});
  for (int i = 0; i < 4; ++i) add_run(per_scenario, "s", i, 1, 10 * 1024);
  EXPECT_EQ(ids(per_scenario, "s"), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_LE(per_scenario.total_bytes(), 25u * 1024);

  // In total: the oldest run of any scenario goes first.
  Store total = make_store("", Limits{.keep = 20, .scenario_bytes = 256 * 1024, .total_bytes = 35 * 1024});
  add_run(total, "a", 10, 1, 10 * 1024);
  add_run(total, "b", 20, 1, 10 * 1024);
  add_run(total, "a", 30, 1, 10 * 1024);
  add_run(total, "b", 40, 1, 10 * 1024);
  EXPECT_EQ(ids(total, "a"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids(total, "b"), (std::vector<std::uint64_t>{2, 1}));

  // Deleted scenarios go, with their bytes.
  total.retain({"a"});
  EXPECT_TRUE(ids(total, "b").empty());
  EXPECT_LT(total.total_bytes(), 11u * 1024);
}

TEST(RunStore, CutTextKeepsWholeCharacters) {
  EXPECT_EQ(cut_text("абв", 3), "а…");  // the cut falls inside "б"
  EXPECT_EQ(cut_text("abc", 3), "abc");
  EXPECT_EQ(cut_text(std::string(400, 'x')).size(), kTextCut + std::string("…").size());
}

TEST(RunStore, HistorySurvivesAWriteAndIdsGoOn) {
  TempDir dir;
  const std::string path = dir.file("runs.json");
  {
    Store store = make_store(path);
    add_run(store, "s", 100, 2);
    add_run(store, "s", 200, 1);
    store.filtered("s", "t", 150);
    store.filtered("s", "t", 180);
    (void)store.begin("s", make_block("t", "Триггер", ""), true, 300, "y");  // still running when written: never kept
    store.save_if_changed();
    const ino_t written = store::testing::inode_of(path);
    store.save_if_changed();  // nothing new: no write
    EXPECT_EQ(store::testing::inode_of(path), written);
  }
  Store again = make_store(path);
  again.load();
  const Json list = again.list_json("s");
  EXPECT_EQ(ids(again, "s"), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(list["filtered"], Json::parse(R"({"t":{"count":2,"lastAt":180}})"));
  const auto first = again.run_json("s", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["stepCount"], 2);
  EXPECT_EQ((*first)["steps"][1]["command"],
            Json::parse(R"({"device":"lamp","property":"State","value":"True","outcome":"acked","latencyMs":4.5})"));
  EXPECT_EQ((*first)["steps"][1]["log"][0]["level"], "action");
  // The id of the run that was open at the write is not given again.
  EXPECT_EQ(again.begin("s", make_block("t", "Триггер", ""), false, 400, "z"), 4u);
}

TEST(RunStore, BrokenOrOversizedFileIsLeftAside) {
  TempDir dir;
  const std::string path = dir.file("runs.json");
  for (const std::string& text : {std::string("{\"version\":1,\"scenarios\":{\"s\":"), std::string("[1,2]"),
                                  std::string(2 * 1024 * 1024, ' ')}) {
    ASSERT_TRUE(write_file_atomic(path, text));
    Store store = make_store(path, Limits{.keep = 20, .scenario_bytes = 1024, .total_bytes = 1024});
    store.load();
    EXPECT_TRUE(ids(store, "s").empty());
    EXPECT_EQ(store.begin("s", make_block("t", "Триггер", ""), false, 1, "x"), 1u);
    // The next write replaces it with a good one.
    store.finish("s", std::make_shared<runs::Run>(runs::Run{.id = 1, .started_at = 1, .trigger = make_block("t", "Триггер", "")}));
    store.save_if_changed();
    Store read = make_store(path);
    read.load();
    EXPECT_EQ(ids(read, "s"), (std::vector<std::uint64_t>{1}));
  }
}

}  // namespace
}  // namespace dororiruvi::runs

namespace dororiruvi::engine {
namespace {

TEST(RuntimeRuns, LoopEndsAtTheStepLimitWithTheStepListCut) {
  testing::register_test_blocks();
  testing::RecordingEnv env;
  auto store = std::make_shared<runs::Store>("", runs::Limits{}, [] { return std::int64_t{1}; });
  env.with_runs(store);
  auto s = testing::ScenarioBuilder("s1")
               .node("w", "watch", R"({"key":"d1/State"})")
               .node("a", "pass")
               .node("b", "pass")
               .wire("w", "a")
               .wire("a", "b")
               .wire("b", "a")
               .s;
  auto rt = *compile(s, env);
  rt->start();
  rt->deliver(testing::device_event("d1", "State", "1"));
  ASSERT_TRUE(env.wait_until([&] { return store->list_json("s1")["runs"].size() == 1 &&
                                          store->list_json("s1")["runs"][0]["outcome"] != "running"; }));
  const Json run = *store->run_json("s1", 1);
  EXPECT_EQ(run["outcome"], "steps");
  EXPECT_EQ(run["cut"], true);
  // Kept up to the bound of steps or of bytes, whichever comes first.
  EXPECT_GE(run["steps"].size(), 100u);
  EXPECT_LE(run["steps"].size(), runs::kStepsKept);
  EXPECT_EQ(run["steps"][0]["block"], "w");
  EXPECT_EQ(run["stepCount"], 257);  // the trigger and 256 passes
  rt->stop();
}

}  // namespace
}  // namespace dororiruvi::engine
