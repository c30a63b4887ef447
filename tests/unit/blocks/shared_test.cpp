// Variable and flow-event blocks through a real runtime, over a real variable store: what they
// write, read, route and start, and how writes reach many scenarios at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "unit/blocks/scene.h"
#include "unit/store/temp_dir.h"
#include "vars/vars.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using engine::LogLevel;
using vars::Persist;
using testing::Hit;
using testing::Scene;
using Lines = std::vector<std::string>;

// Flattens the hits to "port:payload" strings, keeping their order, so one comparison checks the
// route, the content and the number of messages. A hit on port 0 with payload "on!" becomes
// "0:on!", and an empty payload still shows as "0:".
std::vector<std::string> summary(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

// Joins level and text, as in "action x = on!". The node id is dropped here, so a test that cares
// about it has to look at the entries themselves.
Lines log_texts(const std::vector<engine::LogEntry>& logs) {
  Lines out;
  for (const auto& e : logs) out.push_back(std::string(engine::level_text(e.level)) + " " + e.text);
  return out;
}

std::string var_of(const engine::Msg& msg, const std::string& name) {
  const auto it = msg.vars.find(name);
  return it == msg.vars.end() ? "<none>" : it->second;
}

// A scene whose environment carries a variable store in a scratch directory.
struct VarScene {
  // Passing false for with_store leaves the environment without a variable store, for the cases
  // where a block has to cope with that.
  VarScene(std::string type, const std::string& props, int outputs, bool with_store = true)
      : scene(std::move(type), props, outputs) {
    // The store goes into the environment before start(), so a block that looks for it while
    // starting finds it.
    if (with_store) {
      store = std::make_shared<vars::VariableStore>(dir.path());
      scene.env().services_record.vars = store;
    }
    scene.start();
  }
  // Member order matters: destruction runs backwards, so the scene goes first, then this handle to
  // the store, and the scratch directory last.
  store::testing::TempDir dir;
  std::shared_ptr<vars::VariableStore> store;
  Scene scene;
};

TEST(VarSet, WritesThePayloadOrTheExpandedTextAndPassesItOn) {
  // stored is both the payload expected on the output and the value expected in the store; nullptr
  // marks the case that must fail with nothing sent or written. The name " режим " is logged as
  // "режим", so surrounding spaces are trimmed, and a name of spaces alone counts as none.
  const struct {
    const char* name;
    const char* props;
    const char* payload;
    const char* stored;
    Lines logs;
  } cases[] = {
      {"payload by default", R"({"name":" режим "})", "дома", "дома", {"action режим = дома"}},
      {"const with placeholders", R"({"name":"x","source":"const","value":"{payload}!"})", "on", "on!",
       {"action x = on!"}},
      {"no name", R"({"name":"  "})", "on", nullptr, {"error не задано имя переменной"}},
  };
  for (const auto& c : cases) {
    VarScene vs("var_set", c.props, 1);
    const auto hits = vs.scene.run({c.payload});
    EXPECT_EQ(log_texts(vs.scene.env().take_logs()), c.logs) << c.name;
    if (c.stored == nullptr) {
      EXPECT_TRUE(hits.empty()) << c.name;
      EXPECT_TRUE(vs.store->list().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(summary(hits), Lines{std::string("0:") + c.stored}) << c.name;
    const auto list = vs.store->list();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].value, c.stored) << c.name;
    EXPECT_FALSE(list[0].persist) << c.name;
  }
}

TEST(VarSet, PersistsWhenAskedAndComplainsWithoutAStore) {
  VarScene vs("var_set", R"({"name":"n","persist":true})", 1);
  vs.scene.run({"1"});
  // at(0) throws when the list is empty, so a missing write fails the test instead of reading past
  // the end.
  EXPECT_TRUE(vs.store->list().at(0).persist);
  // On disk once the block is done: a store opened now (as after a crash) reads it back.
  EXPECT_EQ(vars::VariableStore(vs.dir.path()).get("n"), "1");

  // The variable cap holds for blocks as for the API.
  VarScene full("var_set", R"({"name":"ещё"})", 1);
  // Fills the store to its cap with other names, so the block's "ещё" would be one variable too
  // many.
  for (std::size_t i = 0; i < vars::kMaxVariables; ++i) full.store->set("v" + std::to_string(i), "", Persist::No);
  // Taking the logs empties them, so the comparison below sees only what the block's run adds.
  full.scene.env().take_logs();
  EXPECT_TRUE(full.scene.run({"1"}).empty());
  EXPECT_EQ(log_texts(full.scene.env().take_logs()),
            Lines{"error переменная ещё не создана: слишком много переменных: не больше 10000"});
  EXPECT_FALSE(full.store->get("ещё"));

  VarScene bare("var_set", R"({"name":"n"})", 1, false);
  EXPECT_TRUE(bare.scene.run({"1"}).empty());
  EXPECT_EQ(log_texts(bare.scene.env().take_logs()), Lines{"error не задано имя переменной"});
}

TEST(VarGet, EmitsTheValueOrTheFallbackAlsoAsAMessageVariable) {
  VarScene vs("var_get", R"({"name":"темп","fallback":"нет данных"})", 1);
  // Nothing has been written yet, so this run gives the fallback.
  auto hits = vs.scene.run({"x"});
  ASSERT_EQ(summary(hits), Lines{"0:нет данных"});
  EXPECT_EQ(var_of(hits[0].msg, "темп"), "нет данных");

  // The same running scene is used again: the block must read the store for each message, not once
  // at start.
  vs.store->set("темп", "21.5", Persist::No);
  hits = vs.scene.run({"x"});
  ASSERT_EQ(summary(hits), Lines{"0:21.5"});
  EXPECT_TRUE(hits[0].msg.reading.number.has_value());
  EXPECT_EQ(var_of(hits[0].msg, "темп"), "21.5");

  VarScene defaults("var_get", R"({"name":"missing"})", 1);
  hits = defaults.scene.run({"x"});
  // With no fallback configured a message still goes out, with an empty payload, and the variable
  // is set to empty rather than left out.
  ASSERT_EQ(summary(hits), Lines{"0:"});
  EXPECT_EQ(var_of(hits[0].msg, "missing"), "");

  VarScene bare("var_get", R"({"name":"a"})", 1, false);
  EXPECT_TRUE(bare.scene.run({"x"}).empty());
}

TEST(VarCondition, RoutesByTheVariableAndTakesNoWhenItIsMissing) {
  // Port 0 is yes and port 1 is no. The rows show that equality ignores case, also in Cyrillic,
  // that "21,5" with a comma compares as a number above 20, and that a missing variable takes port
  // 1 even for "ne", where an empty value would differ from "дома".
  const struct {
    const char* props;
    const char* value;  // nullptr: the variable is not set
    int port;
  } cases[] = {
      {R"({"name":"m","value":"дома"})", "ДОМА", 0},
      {R"({"name":"m","value":"дома"})", "гости", 1},
      {R"({"name":"m","op":"gt","value":"20"})", "21,5", 0},
      {R"({"name":"m","op":"ne","value":"дома"})", nullptr, 1},
      {R"({"name":"m","op":"contains","value":"ост"})", "гости", 0},
  };
  for (const auto& c : cases) {
    VarScene vs("var_condition", c.props, 2);
    if (c.value) vs.store->set("m", c.value, Persist::No);
    EXPECT_EQ(summary(vs.scene.run({"сигнал"})), Lines{std::to_string(c.port) + ":сигнал"}) << c.props;
  }
}

// Waits for at least n hits, so a surplus one does not fail here; the callers compare the exact
// list afterwards.
bool wait_hits(Scene& scene, std::size_t n) {
  return scene.env().wait_for([&] { return scene.env().hit_count_locked() >= n; });
}

TEST(VarEvent, FiresOnWritesOfItsVariableOnlyChangedByDefault) {
  VarScene vs("var_event", R"({"name":" режим "})", 1);
  vs.store->set("режим", "дома", Persist::No);
  vs.store->set("режим", "дома", Persist::No);  // the same value again: ignored
  vs.store->set("Режим", "x", Persist::No);     // names are exact
  vs.store->set("режим", "гости", Persist::No);
  ASSERT_TRUE(wait_hits(vs.scene, 2));
  // Two hits have arrived by now; the fence lets work still under way finish, so an unwanted third
  // would show in the list.
  vs.scene.fence();
  const auto hits = vs.scene.env().take_hits();
  ASSERT_EQ(summary(hits), (Lines{"0:дома", "0:гости"}));
  // The first write has no earlier value: previous is present but empty.
  EXPECT_EQ(var_of(hits[0].msg, "previous"), "");
  EXPECT_EQ(var_of(hits[1].msg, "variable"), "режим");
  EXPECT_EQ(var_of(hits[1].msg, "previous"), "дома");
  EXPECT_EQ(hits[1].msg.origin, "Изменение переменной");
}

TEST(VarEvent, EveryWriteWhenOnlyChangedIsOffAndNothingAfterStop) {
  VarScene vs("var_event", R"({"name":"v","onlyChanged":false})", 1);
  vs.store->set("v", "1", Persist::No);
  vs.store->set("v", "1", Persist::No);
  ASSERT_TRUE(wait_hits(vs.scene, 2));
  vs.scene.fence();
  const auto hits = vs.scene.env().take_hits();
  ASSERT_EQ(summary(hits), (Lines{"0:1", "0:1"}));
  // An unchanged write reports the same value as previous and as payload.
  EXPECT_EQ(var_of(hits[1].msg, "previous"), "1");

  vs.scene.stop();
  vs.store->set("v", "2", Persist::No);
  vs.store->emit("v", "2");
  EXPECT_TRUE(vs.scene.env().take_hits().empty());
}

TEST(FlowEmit, SendsTheNamedEventAndItsOwnFlowOnHearsIt) {
  VarScene vs("flow_emit", R"({"name":"уход_из_дома","source":"const","value":"{payload}-{var:k}"})", 1);
  std::vector<std::string> heard;
  auto cancel = vs.store->subscribe_events([&](const vars::Event& e) { heard.push_back(e.name + "=" + e.payload); });
  // The message is built by hand because the template also needs the variable k:
  // "{payload}-{var:k}" with "on" and "1" gives "on-1".
  engine::Msg msg = engine::new_msg("on");
  msg.vars["k"] = "1";
  vs.scene.send(std::move(msg));
  vs.scene.fence();
  EXPECT_EQ(summary(vs.scene.env().take_hits()), Lines{"0:on-1"});
  EXPECT_EQ(heard, Lines{"уход_из_дома=on-1"});
  EXPECT_EQ(log_texts(vs.scene.env().take_logs()), Lines{"action событие «уход_из_дома» → on-1"});
  EXPECT_TRUE(vs.store->list().empty()) << "events are not stored";
  // The callback refers to heard, which is destroyed before the store's scene, so the subscription
  // ends here.
  cancel();

  VarScene unnamed("flow_emit", "", 1);
  EXPECT_TRUE(unnamed.scene.run({"x"}).empty());
  EXPECT_EQ(log_texts(unnamed.scene.env().take_logs()), Lines{"error не задано имя события"});
}

// The editor's journal names the block of a line by its id: every line of these two carries it.
TEST(VarSetAndFlowEmit, JournalLinesCarryTheBlockId) {
  const struct {
    const char* type;
    const char* props;
    bool store;
    std::string line;
  } cases[] = {
      {"var_set", R"({"name":"n"})", true, "action n = 1"},
      {"var_set", R"({"name":"n"})", false, "error не задано имя переменной"},
      {"flow_emit", R"({"name":"e"})", true, "action событие «e» → 1"},
      {"flow_emit", R"({"name":""})", true, "error не задано имя события"},
  };
  for (const auto& c : cases) {
    VarScene vs(c.type, c.props, 1, c.store);
    vs.scene.run({"1"});
    const auto logs = vs.scene.env().take_logs();
    EXPECT_EQ(log_texts(logs), Lines{c.line}) << c.type;
    ASSERT_EQ(logs.size(), 1u) << c.type;
    EXPECT_EQ(logs[0].node_id, "b") << c.line;
  }
}

TEST(FlowOn, StartsForItsEventNameWithTheEventAsAVariable) {
  VarScene vs("flow_on", R"({"name":"  уход_из_дома "})", 1);
  vs.store->emit("уход_из_дома", "True");
  vs.store->emit("другое", "x");
  // A variable with the same name as the event is written too; it must not start the flow.
  vs.store->set("уход_из_дома", "не событие", Persist::No);
  ASSERT_TRUE(wait_hits(vs.scene, 1));
  vs.scene.fence();
  const auto hits = vs.scene.env().take_hits();
  ASSERT_EQ(summary(hits), Lines{"0:True"});
  EXPECT_TRUE(hits[0].msg.reading.truth.has_value());
  EXPECT_EQ(var_of(hits[0].msg, "event"), "уход_из_дома");
}

// One write watched by a hundred scenarios reaches every one of them; the writer only queues.
TEST(VarEvent, AWriteReachesAHundredWatchingScenarios) {
  // This test builds its runtimes without Scene, so it registers the block types itself before
  // compiling.
  testing::ensure_registered();
  store::testing::TempDir dir;
  IoPool io(1);
  WorkPool work(2);
  testing::RecordingEnv env;
  env.services_record.io = &io.context();
  env.services_record.work = &work;
  // All the runtimes share this one environment, and through it one store.
  env.services_record.vars = std::make_shared<vars::VariableStore>(dir.path());
  std::vector<std::shared_ptr<engine::Runtime>> runtimes;
  for (int i = 0; i < 100; ++i) {
    model::Scenario s;
    s.id = std::string(1, 's') + std::to_string(i);  // not "s" + ...: GCC bug 105329 at -O3
    s.enabled = true;
    s.nodes = {testing::make_node("b", "var_event"), testing::make_node("p0", "probe")};
    const Json props = {{"name", "общая"}};
    s.nodes[0].props = std::make_shared<const Json>(props);
    s.wires = {model::Wire{.id = "w", .from = {"b", 0}, .to = {"p0", 0}}};
    auto rt = engine::compile(s, env);
    ASSERT_TRUE(rt) << rt.error().text();
    (*rt)->start();
    runtimes.push_back(*rt);
  }
  env.services_record.vars->set("общая", "1", Persist::No);
  // The environment counts the hits of all scenarios together: one write and one hit from each
  // makes 100.
  EXPECT_TRUE(env.wait_for([&] { return env.hit_count_locked() >= 100; }, 10s));
  // The runtimes stop while both pools still run, and are released before the work pool stops.
  for (auto& rt : runtimes) rt->stop();
  io.stop();
  runtimes.clear();
  work.stop();
}

}  // namespace
}  // namespace dororiruvi::blocks
