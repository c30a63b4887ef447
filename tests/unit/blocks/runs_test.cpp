// The run history as real blocks make it: a run lasts while anything of it is left (a delay's
// timer, a command waiting for the broker), its steps say where the message went, and what a
// trigger dropped is counted. The scene's clock stands still unless the test moves it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "runs/runs.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using testing::Scene;
using Lines = std::vector<std::string>;

// The runs of the block under test (the scene's fence starts runs of its own), newest first.
Json runs_from_in(Scene& scene) {
  Json out = Json::array();
  const Json list = scene.runs().list_json("s1");
  for (const auto& r : list["runs"]) {
    if (r["trigger"] == "in") out.push_back(r);
  }
  return out;
}

Json detail(Scene& scene, const Json& summary) {
  const auto found = scene.runs().run_json("s1", summary["id"].get<std::uint64_t>());
  return found ? *found : Json();
}

// "block:input>outputs" for each step.
Lines path(const Json& run) {
  Lines out;
  for (const auto& s : run["steps"]) {
    std::string line = s["block"].get<std::string>() + ":" + std::to_string(s["input"].get<int>()) + ">";
    for (const auto& o : s["outputs"]) line += std::to_string(o.get<int>());
    out.push_back(line);
  }
  return out;
}

TEST(Runs, DelayCarriesTheRunUntilItsTimerFires) {
  Scene scene("delay", R"({"duration":150})", 1, "Пауза");
  scene.start();
  scene.send("a");
  scene.fence();
  Json runs = runs_from_in(scene);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["outcome"], "running");
  EXPECT_EQ(runs[0]["triggerName"], "Ручной пуск");

  scene.advance(150ms);
  runs = runs_from_in(scene);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["outcome"], "done");
  EXPECT_EQ(runs[0]["durationMs"], 150);
  const Json run = detail(scene, runs[0]);
  // The trigger, the delay taking the message, the delay letting it out later, the probe.
  EXPECT_EQ(path(run), (Lines{"in:-1>0", "b:0>", "b:-1>0", "p0:0>"}));
  EXPECT_EQ(run["steps"][1]["blockName"], "Пауза");
  EXPECT_EQ(run["steps"][1]["blockType"], "delay");
  EXPECT_EQ(run["steps"][2]["t"], 150);
  EXPECT_EQ(run["steps"][2]["wires"], Json::array({"b:0->p0"}));
  EXPECT_EQ(run["stepCount"], 4);
}

TEST(Runs, DeferredCommandEndsTheRunWithItsAnswer) {
  Scene scene("device_action", R"({"deviceId":"lamp","action":"payload"})", 0);
  scene.env().names["lamp"] = "Лампа";
  scene.env().hold_answers = true;
  scene.start();
  scene.send("True");
  scene.send("False");
  scene.fence();
  ASSERT_EQ(runs_from_in(scene).size(), 2u);
  for (const auto& r : runs_from_in(scene)) EXPECT_EQ(r["outcome"], "running");

  scene.advance(40ms);
  scene.env().answer(0);
  scene.env().answer(1, "брокер отклонил команду");
  scene.fence();
  const Json runs = runs_from_in(scene);
  ASSERT_EQ(runs.size(), 2u);
  // Newest first: the refused one is an error run.
  EXPECT_EQ(runs[0]["outcome"], "error");
  EXPECT_EQ(runs[1]["outcome"], "done");
  EXPECT_EQ(runs[1]["summary"], "Лампа ← True");
  const Json acked = detail(scene, runs[1]);
  ASSERT_EQ(path(acked), (Lines{"in:-1>0", "b:0>"}));
  EXPECT_EQ(acked["steps"][1]["command"],
            Json::parse(R"({"device":"lamp","property":"State","value":"True","outcome":"acked","latencyMs":40})"));
  EXPECT_EQ(acked["steps"][1]["log"], Json::parse(R"([{"level":"action","text":"Лампа · State ← True"}])"));
  const Json refused = detail(scene, runs[0]);
  EXPECT_EQ(refused["steps"][1]["command"]["outcome"], "refused");
  EXPECT_EQ(refused["steps"][1]["command"]["error"], "брокер отклонил команду");
}

TEST(Runs, StopEndsOpenRunsAsStopped) {
  Scene scene("delay", R"({"duration":1000})", 1);
  scene.start();
  scene.send("a");
  scene.fence();
  scene.stop();
  const Json runs = runs_from_in(scene);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["outcome"], "stopped");
  EXPECT_EQ(path(detail(scene, runs[0])), (Lines{"in:-1>0", "b:0>"}));
}

TEST(Runs, FilteredEventsAreCountedPerTrigger) {
  Scene scene("device_event", R"({"deviceId":"sw","mode":"change"})", 1);
  scene.start();
  state::ValueStore store;
  for (const char* v : {"1", "1", "1", "0"}) {
    scene.runtime().deliver(engine::DeviceEvent{store.set("sw", "State", v), false});
    scene.advance(1s);
  }
  const Json list = scene.runs().list_json("s1");
  EXPECT_EQ(list["filtered"]["b"]["count"], 2);
  EXPECT_EQ(list["filtered"]["b"]["lastAt"], unix_millis(scene.clock().now()) - 2000);
  Lines started;
  for (const auto& r : list["runs"]) {
    if (r["trigger"] == "b") started.push_back(r["summary"]);
  }
  EXPECT_EQ(started, (Lines{"0", "1"}));
}

TEST(Runs, ByHandStartsAnyTriggerButNoOtherBlock) {
  Scene scene("device_event", R"({"deviceId":"sw"})", 1);
  scene.start();
  const std::uint64_t id = scene.runtime().kick_by_hand("b", engine::new_msg("True"));
  EXPECT_NE(id, 0u);
  EXPECT_EQ(scene.runtime().kick_by_hand("p0", engine::new_msg("True")), 0u);
  scene.fence();
  const auto run = scene.runs().run_json("s1", id);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["byHand"], true);
  EXPECT_EQ((*run)["outcome"], "done");
  EXPECT_EQ(path(*run), (Lines{"b:-1>0", "p0:0>"}));
}

}  // namespace
}  // namespace dororiruvi::blocks
