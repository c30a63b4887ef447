#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/runtime.h"
#include "unit/engine/recording_env.h"

namespace dororiruvi::engine {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEnv;
using testing::ScenarioBuilder;
using testing::Seen;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_test_blocks();
    testing::gate().reset();
  }

  std::shared_ptr<Runtime> start(const model::Scenario& s) {
    auto rt = compile(s, env);
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().text());
    (*rt)->start();
    return *rt;
  }

  // Everything queued before it has run once this returns: the inbox is first in, first out.
  void flush(Runtime& rt) {
    const auto before = env.count_logs("payload=flush origin=flush port=0 k=-");
    Msg m = new_msg("flush");
    m.origin = "flush";
    rt.kick("flusher", std::move(m));
    ASSERT_TRUE(env.wait_until([&] { return env.count_logs("payload=flush origin=flush port=0 k=-") > before; }));
  }

  RecordingEnv env;
};

TEST_F(RuntimeTest, CompileErrorNamesTheBlockAndBuildsNothing) {
  auto s = ScenarioBuilder("s1").node("n1", "pass").node("n2", "pass").node("n3", "nope").s;
  auto rt = compile(s, env);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().text(), "блок \"n3\": неизвестный тип блока \"nope\"");

  auto empty = compile(ScenarioBuilder("s2").s, env);
  ASSERT_TRUE(empty.has_value());
  (*empty)->start();
  (*empty)->deliver(testing::device_event("d", "State", "1"));
  (*empty)->stop();
  EXPECT_EQ(env.log_texts(), std::vector<std::string>{"сценарий запущен"});
}

TEST_F(RuntimeTest, WireOrderBreadthFirstAndDroppedWires) {
  // a -> c and a -> b (c's wire first); b -> b2, c -> c2; wires to a deleted block or from an
  // absurd port are ignored.
  auto s = ScenarioBuilder("s1")
               .node("a", "pass")
               .node("b", "pass")
               .node("c", "pass")
               .node("b2", "sink")
               .node("c2", "sink")
               .wire("a", "c", 0, "w_ac")
               .wire("a", "gone", 0, "w_gone")
               .wire("a", "b", 1000000000, "w_huge")  // must not size the routing table
               .wire("a", "b", 0, "w_ab")
               .wire("b", "b2", 0, "w_bb")
               .wire("c", "c2", 0, "w_cc")
               .s;
  auto rt = start(s);
  rt->kick("a", new_msg("x"));
  flush(*rt);
  EXPECT_EQ(env.processed(), (std::vector<std::string>{"c", "b", "c2", "b2", "flush"}));
  std::vector<std::string> wires;
  for (const auto& t : env.traces()) {
    if (t.kind == TraceKind::Wire && t.wire_id != "wf") {
      wires.push_back(t.wire_id);
      EXPECT_EQ(t.payload, "x");
      EXPECT_EQ(t.scenario_id, "s1");
      EXPECT_TRUE(t.node_id.empty());
    }
  }
  EXPECT_EQ(wires, (std::vector<std::string>{"w_ac", "w_ab", "w_cc", "w_bb"}));
}

TEST_F(RuntimeTest, EveryTargetGetsItsOwnCopy) {
  // Both probes hang on one output; the first sets "k" on its copy, the second must not see it.
  auto s = ScenarioBuilder("s1")
               .node("t", "pass")
               .node("p1", "probe")
               .node("p2", "probe")
               .wire("t", "p1")
               .wire("t", "p2")
               .s;
  auto rt = start(s);
  Msg m = new_msg("v");
  m.vars["k"] = "orig";
  rt->emit("t", 0, std::move(m));
  flush(*rt);
  EXPECT_EQ(env.count_logs("payload=v origin= port=0 k=orig"), 2u);
}

TEST_F(RuntimeTest, OriginRulesOfDeliverAndKick) {
  auto s = ScenarioBuilder("s1")
               .node("w", "watch", R"({"key":"d1/State"})", "Датчик")
               .node("k", "pass")
               .node("p", "probe")
               .wire("w", "p")
               .wire("k", "p")
               .s;
  auto rt = start(s);
  rt->deliver(testing::device_event("d1", "State", "on"));  // the trigger presets "preset"
  rt->deliver(testing::device_event("d1", "Other", "on"));  // not watched
  Msg keep = new_msg("kick1");
  keep.origin = "своё";
  rt->kick("k", std::move(keep));
  rt->kick("k", new_msg("kick2"));
  rt->kick("nobody", new_msg("lost"));
  rt->emit("nobody", 0, new_msg("lost"));
  flush(*rt);
  EXPECT_EQ(env.log_texts(), (std::vector<std::string>{"сценарий запущен", "payload=on origin=Датчик port=0 k=-",
                                                       "payload=kick1 origin=своё port=0 k=-",
                                                       "payload=kick2 origin=Передать port=0 k=-",
                                                       "payload=flush origin=flush port=0 k=-"}));
  // A trigger's message goes straight onto its wires: no node trace for the trigger itself.
  EXPECT_EQ(env.processed(), (std::vector<std::string>{"p", "p", "p", "flush"}));
}

TEST_F(RuntimeTest, TwoTriggersOnOneKeyFireInNodeOrder) {
  auto s = ScenarioBuilder("s1")
               .node("w2", "watch", R"({"key":"d1/State"})", "Второй")
               .node("w1", "watch", R"({"key":"d1/State"})", "Первый")
               .node("none", "watch")
               .node("p", "probe")
               .wire("w1", "p")
               .wire("w2", "p")
               .s;
  auto rt = start(s);
  rt->deliver(testing::device_event("d1", "State", "1"));
  flush(*rt);
  EXPECT_EQ(env.count_logs("payload=1 origin=Второй port=0 k=-"), 1u);
  const auto texts = env.log_texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], "payload=1 origin=Второй port=0 k=-");
  EXPECT_EQ(texts[2], "payload=1 origin=Первый port=0 k=-");
}

// A chain of `passes` pass blocks closed by a sink, started by a kick of the first: one output
// job for the kick, two jobs per pass (except the first, whose input is skipped by the kick)...
// counted plainly below.
model::Scenario chain(int passes, bool close_with_sink) {
  ScenarioBuilder b("s1");
  b.node("start", "pass");
  std::string prev = "start";
  for (int i = 0; i < passes; ++i) {
    // Appended, not "p" + to_string: g++ 12 at -O3 reports a false -Wrestrict there (GCC bug 105329).
    std::string id = "p";
    id += std::to_string(i);
    b.node(id, "pass").wire(prev, id);
    prev = id;
  }
  if (close_with_sink) b.node("end", "sink").wire(prev, "end");
  return b.s;
}

TEST_F(RuntimeTest, StepLimitIsExactly512Jobs) {
  const std::string limit = "превышено число шагов — вероятно, в графе есть кольцо";
  // kick: 1 output job; each pass: input + output; the sink: input only.
  // 1 + 2*255 + 1 = 512 jobs: runs clean and reaches the sink.
  {
    auto rt = start(chain(255, true));
    rt->kick("start", new_msg("x"));
    flush(*rt);
    EXPECT_EQ(env.count_logs(limit), 0u);
    EXPECT_EQ(env.processed().size(), 257u);  // 255 passes, the sink, flush
    rt->stop();
  }
  env.clear();
  // 1 + 2*256 = 513 jobs: the last output job is the 513th.
  {
    auto rt = start(chain(256, false));
    rt->kick("start", new_msg("x"));
    flush(*rt);
    const auto logs = env.logs();
    ASSERT_EQ(env.count_logs(limit), 1u);
    for (const auto& e : logs) {
      if (e.text != limit) continue;
      EXPECT_EQ(e.level, LogLevel::Error);
      EXPECT_EQ(e.node_id, "start");
      EXPECT_EQ(e.node_name, "Передать");
    }
    rt->stop();
  }
}

TEST_F(RuntimeTest, LoopIsCutAndTheNextEventRuns) {
  auto s = ScenarioBuilder("s1")
               .node("w", "watch", R"({"key":"d1/State"})")
               .node("a", "pass")
               .node("b", "pass")
               .wire("w", "a")
               .wire("a", "b")
               .wire("b", "a")
               .s;
  auto rt = start(s);
  rt->deliver(testing::device_event("d1", "State", "1"));
  rt->deliver(testing::device_event("d1", "State", "2"));
  flush(*rt);
  const std::string limit = "превышено число шагов — вероятно, в графе есть кольцо";
  EXPECT_EQ(env.count_logs(limit), 2u);
  // 512 jobs per run: the trigger's output job, then input/output pairs: 255 full blocks and
  // one more input job.
  EXPECT_EQ(env.processed().size(), 2u * 256u + 1u);
  for (const auto& e : env.logs()) {
    if (e.text == limit) {
      EXPECT_EQ(e.node_id, "w");
    }
  }
}

TEST_F(RuntimeTest, CrashIsContainedAndLogged) {
  auto s = ScenarioBuilder("s1")
               .node("src", "pass")
               .node("boom", "crash")
               .node("after", "sink")
               .wire("src", "boom")
               .wire("boom", "after")
               .s;
  auto rt = start(s);
  ::testing::internal::CaptureStderr();
  rt->kick("src", new_msg("1"));
  rt->kick("src", new_msg("2"));
  flush(*rt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env.count_logs("сбой в блоке: бум"), 2u);
  for (const auto& e : env.logs()) {
    if (e.text != "сбой в блоке: бум") continue;
    EXPECT_EQ(e.node_id, "boom");
    EXPECT_EQ(e.node_name, "Сбой");
    EXPECT_EQ(e.level, LogLevel::Error);
  }
  EXPECT_NE(err.find("engine: паника в блоке s1/boom: бум\n"), std::string::npos) << err;
  EXPECT_EQ(env.processed(), (std::vector<std::string>{"boom", "boom", "flush"}));
}

TEST_F(RuntimeTest, FullInboxDropsWithOneWarningEach) {
  auto s = ScenarioBuilder("s1")
               .node("w", "watch", R"({"key":"d1/State"})", "Датчик")
               .node("g", "gated")
               .wire("w", "g")
               .s;
  auto rt = start(s);
  rt->deliver(testing::device_event("d1", "State", "0"));
  testing::gate().wait_entered(1);  // the worker holds the first event; the inbox is empty
  for (int i = 1; i < 300; ++i) rt->deliver(testing::device_event("d1", "State", std::to_string(i)));
  const std::string full = "очередь сценария переполнена, событие отброшено";
  EXPECT_EQ(env.count_logs(full), 300u - 1u - 256u);
  for (const auto& e : env.logs()) {
    if (e.text != full) continue;
    EXPECT_EQ(e.level, LogLevel::Warn);
    EXPECT_EQ(e.node_id, "w");
    EXPECT_EQ(e.node_name, "Датчик");
  }
  testing::gate().release();
  ASSERT_TRUE(env.wait_until([&] { return env.processed().size() == 257u; }));
  flush(*rt);
  // The kept events are the first 257, in arrival order.
  const auto traces = env.traces();
  std::vector<std::string> payloads;
  for (const auto& t : traces) {
    if (t.kind == TraceKind::Node && t.node_id == "g") payloads.push_back(t.payload);
  }
  ASSERT_EQ(payloads.size(), 257u);
  EXPECT_EQ(payloads.front(), "0");
  EXPECT_EQ(payloads.back(), "256");
}

// The watchdog's view: a chain that holds the turn across two looks is stuck; an idle scenario,
// finished work and a chain seen only once are not. The metrics count what ran and what waits.
TEST_F(RuntimeTest, StalledOnlyWhenATurnHangsAcrossTwoLooks) {
  auto s = ScenarioBuilder("s1").node("w", "watch", R"({"key":"d1/State"})").node("g", "gated").wire("w", "g").s;
  auto rt = start(s);
  EXPECT_FALSE(rt->stalled());
  EXPECT_FALSE(rt->stalled());
  rt->deliver(testing::device_event("d1", "State", "0"));
  testing::gate().wait_entered(1);
  rt->deliver(testing::device_event("d1", "State", "1"));
  EXPECT_FALSE(rt->stalled());  // busy at this look only: maybe a long step
  EXPECT_TRUE(rt->stalled());
  EXPECT_TRUE(rt->stalled());
  EXPECT_EQ(rt->counts().queued, 1u);
  EXPECT_EQ(rt->counts().runs, 0u);
  testing::gate().release();
  ASSERT_TRUE(env.wait_until([&] { return rt->counts().runs == 2; }));
  EXPECT_EQ(rt->counts().queued, 0u);
  EXPECT_FALSE(rt->stalled());
  EXPECT_FALSE(rt->stalled());
  rt->stop();
}

model::Scenario timer_scenario() {
  return ScenarioBuilder("s1")
      .node("src", "pass")
      .node("l", "later")
      .node("p", "probe")
      .wire("src", "l")
      .wire("l", "p", 0)
      .wire("l", "p", 1)
      .s;
}

TEST_F(RuntimeTest, TimersFireWhileRunning) {
  auto rt = start(timer_scenario());
  for (const char* what : {"after", "input", "func", "cancel"}) rt->kick("src", new_msg(what));
  flush(*rt);
  env.clock.advance(99ms);
  flush(*rt);
  EXPECT_EQ(env.count_logs("payload=after origin=Передать port=0 k=-"), 0u);
  EXPECT_EQ(env.clock.pending(), 3u);  // the stopped handle is gone at once
  env.clock.advance(1ms);
  ASSERT_TRUE(env.wait_until([&] {
    return env.count_logs("payload=after origin=Передать port=0 k=-") == 1 &&
           env.count_logs("payload=input origin=Передать port=0 k=-") == 1 && env.publications().size() == 1;
  }));
  EXPECT_EQ(env.publications()[0].device_id, "late");
  // The input timer came back to the block itself on port 3, which emits on output 1.
  std::vector<std::string> wires;
  for (const auto& t : env.traces()) {
    if (t.kind == TraceKind::Wire && t.payload == "input") wires.push_back(t.wire_id);
  }
  EXPECT_EQ(wires, (std::vector<std::string>{"w1", "w3"}));
  env.clock.advance(1h);
  flush(*rt);
  EXPECT_EQ(env.count_logs("payload=cancel origin=Передать port=0 k=-"), 0u);
}

TEST_F(RuntimeTest, TimerCallablesNeverWaitBehindBackgroundTasks) {
  testing::task_state().started = false;
  auto rt = start(timer_scenario());
  // More waiting background tasks than the environment's pool has threads for short steps.
  for (int i = 0; i < 6; ++i) rt->kick("src", new_msg("go"));
  rt->kick("src", new_msg("func"));
  flush(*rt);
  ASSERT_TRUE(env.wait_until([] { return testing::task_state().started.load(); }));
  env.clock.advance(100ms);
  // The tasks wait 10 s for their token; the timer callable must not.
  EXPECT_TRUE(env.wait_until([&] { return env.publications().size() == 1; }, 3s));
  rt->stop();
}

TEST_F(RuntimeTest, StopSilencesTimersAndCancelsTasks) {
  testing::task_state().started = false;
  testing::task_state().cancelled = false;
  auto rt = start(timer_scenario());
  for (const char* what : {"after", "input", "func", "go"}) rt->kick("src", new_msg(what));
  ASSERT_TRUE(env.wait_until([] { return testing::task_state().started.load(); }));
  flush(*rt);
  EXPECT_EQ(env.clock.pending(), 3u);
  rt->stop();
  rt->stop();  // a second stop returns at once
  ASSERT_TRUE(env.wait_until([] { return testing::task_state().cancelled.load(); }));
  EXPECT_EQ(env.clock.pending(), 0u);
  env.clock.advance(1h);
  EXPECT_TRUE(env.publications().empty());
  EXPECT_EQ(env.processed(), (std::vector<std::string>{"l", "l", "l", "l", "flush"}));
  // Pushes after stop are dropped without a word.
  rt->kick("src", new_msg("late"));
  rt->deliver(testing::device_event("d1", "State", "1"));
  EXPECT_EQ(env.log_texts(), (std::vector<std::string>{"сценарий запущен", "payload=flush origin=flush port=0 k=-"}));
}

// A device event may run on the thread that delivers it, saving the hand-off to the worker, but
// only when no block of the scenario waits for another thread: such a block would hold up every
// other scenario behind the delivering thread.
TEST_F(RuntimeTest, DeviceEventRunsOnTheDeliveringThreadOnlyWhenNoBlockWaits) {
  struct Case {
    const char* name;
    bool with_waiting_block;
  };
  for (const Case c : {Case{"quick", false}, Case{"with a waiting block", true}}) {
    SCOPED_TRACE(c.name);
    testing::seen().reset();
    auto b = ScenarioBuilder("s1").node("w", "watch", R"({"key":"d1/State"})").node("r", "record").wire("w", "r");
    // Never reached; being there is enough.
    if (c.with_waiting_block) b.node("g", "gated");
    auto rt = start(b.s);
    int here = 0;
    // The worker takes a while to fall asleep after start; bounded by count, not by time.
    for (int i = 0; i < 200 && (c.with_waiting_block || here < 3); ++i) {
      rt->deliver(testing::device_event("d1", "State", std::to_string(i)));
      flush(*rt);
      std::lock_guard lock(testing::seen().mu);
      here = static_cast<int>(std::count(testing::seen().threads.begin(), testing::seen().threads.end(),
                                         std::this_thread::get_id()));
    }
    if (c.with_waiting_block) {
      EXPECT_EQ(here, 0);
    } else {
      EXPECT_GE(here, 3);
    }
    rt->stop();
  }
}

// Device events delivered on one thread while another kicks: the blocks still see one message
// at a time, each source's messages in the order sent, and every message runs or is reported
// as dropped.
TEST_F(RuntimeTest, DeliveringAndKickingTogetherKeepOneMessageAtATimeAndTheOrder) {
  testing::seen().reset();
  auto s = ScenarioBuilder("s1")
               .node("w", "watch", R"({"key":"d1/State"})")
               .node("k", "pass")
               .node("r", "record")
               .wire("w", "r")
               .wire("k", "r")
               .s;
  auto rt = start(s);
  constexpr int kEach = 3000;
  std::jthread kicker([&] {
    for (int i = 0; i < kEach; ++i) {
      rt->kick("k", new_msg("k" + std::to_string(i)));
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kEach; ++i) {
    rt->deliver(testing::device_event("d1", "State", "d" + std::to_string(i)));
    if (i % 64 == 0) std::this_thread::yield();
  }
  kicker.join();
  // A flush message could itself meet a full inbox here, so wait for every message to be
  // either recorded or reported dropped instead.
  Seen& seen = testing::seen();
  const auto accounted = [&] {
    std::lock_guard lock(seen.mu);
    return seen.payloads.size() + env.count_logs("очередь сценария переполнена, событие отброшено");
  };
  EXPECT_TRUE(env.wait_until([&] { return accounted() >= 2u * kEach; }));
  rt->stop();

  EXPECT_EQ(seen.overlaps.load(), 0);
  std::lock_guard lock(seen.mu);
  int last_d = -1;
  int last_k = -1;
  for (const std::string& p : seen.payloads) {
    int& last = p[0] == 'd' ? last_d : last_k;
    const int n = std::stoi(p.substr(1));
    EXPECT_GT(n, last) << p;
    last = n;
  }
  const auto dropped = env.count_logs("очередь сценария переполнена, событие отброшено");
  EXPECT_EQ(seen.payloads.size() + dropped, 2u * kEach);
}

// Threads of this process, from /proc/self/status.
int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A scenario's jobs run on a few workers that all scenarios share, and timer callables and
// background tasks on bounded pools even when the services bring none: a thousand scenarios
// that run jobs, timer callables and tasks add a handful of threads, not one or more each.
TEST_F(RuntimeTest, AThousandScenariosShareAFewThreads) {
  constexpr int kScenarios = 1000;
  constexpr int kTasks = 20;
  env.without_work_pool();
  testing::task_state().started = false;
  const int before = thread_count();
  std::vector<std::shared_ptr<Runtime>> home;
  for (int i = 0; i < kScenarios; ++i) {
    model::Scenario s = timer_scenario();
    s.id = "s" + std::to_string(i);
    home.push_back(start(s));
  }
  for (int i = 0; i < kScenarios; ++i) {
    home[static_cast<std::size_t>(i)]->kick("src", new_msg("func"));
    if (i < kTasks) home[static_cast<std::size_t>(i)]->kick("src", new_msg("go"));
    Msg m = new_msg("flush");
    m.origin = "flush";
    home[static_cast<std::size_t>(i)]->kick("flusher", std::move(m));
  }
  ASSERT_TRUE(env.wait_until(
      [&] { return env.count_logs("payload=flush origin=flush port=0 k=-") == static_cast<std::size_t>(kScenarios); }));
  ASSERT_TRUE(env.wait_until([] { return testing::task_state().started.load(); }));
  env.clock.advance(100ms);
  ASSERT_TRUE(env.wait_until([&] { return env.publications().size() == static_cast<std::size_t>(kScenarios); }));
  const int during = thread_count();
  EXPECT_LE(during - before, 16) << before << " threads before, " << during << " with the scenarios running";

  std::vector<std::weak_ptr<Runtime>> gone(home.begin(), home.end());
  for (auto& rt : home) rt->stop();
  home.clear();
  // Tasks still queued behind the waiting ones hold their runtime until they have seen the stop.
  EXPECT_TRUE(env.wait_until([&] {
    return std::all_of(gone.begin(), gone.end(), [](const std::weak_ptr<Runtime>& w) { return w.expired(); });
  }));
}

// Keeps every message it sees in plain memory, as a block keeps its state without locks: if two
// threads were ever inside at once, ThreadSanitizer and the overlap count show it.
class Tally : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg& msg) override {
    if (inside_.exchange(true)) overlaps.fetch_add(1);
    payloads.push_back(msg.payload);
    inside_.store(false);
    return {};
  }
  std::vector<std::string> payloads;
  std::atomic<int> overlaps{0};

 private:
  std::atomic<bool> inside_{false};
};

// The Tally blocks built, by node id; every test scenario names its own.
struct Tallies {
  std::mutex mu;
  std::map<std::string, Tally*> by_id;
};
Tallies& tallies() {
  static Tallies t;
  return t;
}

void register_tally() {
  BlockTypeInfo spec;
  spec.type = "tally";
  spec.title = "Счёт";
  spec.category = "logic";
  spec.inputs = 1;
  block_types().register_type(std::move(spec), [](const model::Node& node) -> Result<std::unique_ptr<Block>> {
    auto block = std::make_unique<Tally>();
    std::lock_guard lock(tallies().mu);
    tallies().by_id[node.id] = block.get();
    return std::unique_ptr<Block>(std::move(block));
  });
}

// Several scenarios at once, each fed by three kicking threads and one delivering thread: each
// scenario's block sees one message at a time and every source's messages in the order sent,
// while the scenarios share the workers.
TEST_F(RuntimeTest, EachScenarioKeepsItsOrderUnderPushesFromSeveralThreads) {
  register_tally();
  constexpr int kScenarios = 4;
  constexpr int kKickers = 3;
  constexpr int kEach = 1500;
  std::vector<std::shared_ptr<Runtime>> home;
  for (int i = 0; i < kScenarios; ++i) {
    const std::string n = std::to_string(i);
    home.push_back(start(ScenarioBuilder("s" + n)
                             .node("w", "watch", R"({"key":"d1/State"})")
                             .node("k", "pass")
                             .node("tally" + n, "tally")
                             .wire("w", "tally" + n)
                             .wire("k", "tally" + n)
                             .s));
  }
  std::vector<std::jthread> sources;
  for (int t = 0; t < kKickers; ++t) {
    sources.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        for (auto& rt : home) rt->kick("k", new_msg(std::to_string(t) + ":" + std::to_string(i)));
        if (i % 32 == 0) std::this_thread::yield();
      }
    });
  }
  sources.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      const DeviceEvent event = testing::device_event("d1", "State", "d:" + std::to_string(i));
      for (auto& rt : home) rt->deliver(event);
      if (i % 32 == 0) std::this_thread::yield();
    }
  });
  sources.clear();  // joins
  // Right after the flood an inbox may still be full and drop a flush; it is sent again until
  // one has run.
  const std::string flushed = "payload=flush origin=flush port=0 k=-";
  for (auto& rt : home) {
    ASSERT_TRUE(env.wait_until([&] {
      const auto logs = env.logs();
      if (std::any_of(logs.begin(), logs.end(),
                      [&](const LogEntry& e) { return e.scenario_id == rt->id() && e.text == flushed; })) {
        return true;
      }
      Msg m = new_msg("flush");
      m.origin = "flush";
      rt->kick("flusher", std::move(m));
      return false;
    }));
  }
  for (auto& rt : home) rt->stop();

  const std::string full = "очередь сценария переполнена, событие отброшено";
  for (int i = 0; i < kScenarios; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("s" + n);
    Tally* tally = nullptr;
    {
      std::lock_guard lock(tallies().mu);
      tally = tallies().by_id["tally" + n];
    }
    ASSERT_NE(tally, nullptr);
    EXPECT_EQ(tally->overlaps.load(), 0);
    std::map<std::string, int> last;
    for (const std::string& p : tally->payloads) {
      const auto colon = p.find(':');
      const int seq = std::stoi(p.substr(colon + 1));
      auto [it, fresh] = last.emplace(p.substr(0, colon), seq);
      if (!fresh) {
        EXPECT_GT(seq, it->second) << p;
        it->second = seq;
      }
    }
    std::size_t dropped = 0;
    for (const auto& e : env.logs()) {
      dropped += e.scenario_id == "s" + n && e.node_id != "flusher" && e.text == full ? 1 : 0;
    }
    EXPECT_EQ(tally->payloads.size() + dropped, static_cast<std::size_t>((kKickers + 1) * kEach));
  }
}

// Stops its own scenario from inside process().
class Halt : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime& rt, int, Msg& msg) override {
    rt.stop();  // must not wait for the turn it runs in
    halted.store(true);
    Outputs out;
    out.emplace_back(std::move(msg));
    return out;
  }
  static inline std::atomic<bool> halted{false};
};

TEST_F(RuntimeTest, StopFromInsideABlockEndsTheTurnThere) {
  block_types().register_type(BlockTypeInfo{.type = "halt", .title = "Стоп", .category = "logic", .inputs = 1},
                              [](const model::Node&) -> Result<std::unique_ptr<Block>> {
                                return std::unique_ptr<Block>(std::make_unique<Halt>());
                              });
  Halt::halted = false;
  auto rt = start(ScenarioBuilder("s1")
                      .node("src", "pass")
                      .node("halt", "halt")
                      .node("after", "probe")
                      .wire("src", "halt")
                      .wire("halt", "after")
                      .s);
  rt->kick("src", new_msg("1"));
  rt->kick("src", new_msg("2"));
  ASSERT_TRUE(env.wait_until([] { return Halt::halted.load(); }));
  rt->stop();  // from another thread: returns once the turn has ended
  EXPECT_EQ(env.processed(), std::vector<std::string>{"halt"});
  EXPECT_EQ(env.log_texts(), std::vector<std::string>{"сценарий запущен"});
}

// Waits at the test's gate, then says it has left.
class Door : public Block {
 public:
  Outputs process(Runtime&, int, Msg&) override {
    testing::gate().pass();
    left.store(true);
    return {};
  }
  static inline std::atomic<bool> left{false};
};

TEST_F(RuntimeTest, StopFromAnotherThreadWaitsForTheTurnAndDropsTheQueue) {
  block_types().register_type(BlockTypeInfo{.type = "door", .title = "Дверь", .category = "logic", .inputs = 1},
                              [](const model::Node&) -> Result<std::unique_ptr<Block>> {
                                return std::unique_ptr<Block>(std::make_unique<Door>());
                              });
  Door::left = false;
  model::Scenario s = timer_scenario();
  ScenarioBuilder b("s1");
  b.s = s;
  b.node("in", "pass").node("door", "door").wire("in", "door");
  auto rt = start(b.s);
  rt->kick("src", new_msg("after"));
  flush(*rt);
  ASSERT_EQ(env.clock.pending(), 1u);
  rt->kick("in", new_msg("x"));
  testing::gate().wait_entered(1);
  for (int i = 0; i < 5; ++i) rt->kick("src", new_msg("input"));  // queued behind the door

  std::atomic<bool> returned{false};
  bool left_when_returned = false;
  std::jthread stopper([&] {
    rt->stop();
    left_when_returned = Door::left.load();
    returned = true;
  });
  // The timers go first; then stop() waits for the block that holds the turn.
  ASSERT_TRUE(env.wait_until([&] { return env.clock.pending() == 0; }));
  EXPECT_FALSE(returned.load());
  testing::gate().release();
  stopper.join();
  EXPECT_TRUE(left_when_returned);
  env.clock.advance(1h);
  EXPECT_EQ(env.processed(), (std::vector<std::string>{"l", "flush", "door"}));
  rt->kick("src", new_msg("late"));
  EXPECT_EQ(env.processed().size(), 3u);
}

}  // namespace
}  // namespace dororiruvi::engine
