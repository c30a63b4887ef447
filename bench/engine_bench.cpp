// The engine's hot paths: a device event through a three-block chain (with and without the
// hand-off to the scenario's worker, and beside a thousand scenarios that watch other devices),
// one template expansion, one device value store update; the chain with and without the run history.

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "runs/runs.h"
#include "state/state.h"
#include "unit/engine/recording_env.h"

namespace dororiruvi::engine {
namespace {

using testing::RecordingEnv;
using testing::ScenarioBuilder;

// trigger -> condition-like pass block -> action-like block that publishes.
model::Scenario chain_scenario() {
  return ScenarioBuilder("bench")
      .node("t", "watch", R"({"key":"lamp/State"})")
      .node("c", "pass")
      .node("a", "publish")
      .wire("t", "c")
      .wire("c", "a")
      .s;
}

void quiet(RecordingEnv& env) {
  env.keep_traces = false;
  env.keep_logs = false;
  env.keep_publications = false;
}

// Argument 1: the runtimes record every run into a history, as the service's do; 0: none is kept.
void record_runs(RecordingEnv& env, const benchmark::State& state) {
  if (state.range(0) == 0) return;
  env.with_runs(std::make_shared<runs::Store>("", runs::Limits{}, [] { return unix_millis_now(); }));
}

// Device event from Engine::dispatch to the publish call, through the worker thread. At most
// kInFlight events are outstanding, below the inbox bound, so none is dropped.
// Dispatches the lamp's event once per iteration, at most 200 ahead of the commands that came
// out, and reports the CPU of the whole process (producer, workers, wake-ups) per event: a figure
// that a busy machine does not distort the way it distorts the wall-clock rate.
void drive_chain(benchmark::State& state, Engine& engine, RecordingEnv& env) {
  const DeviceEvent event = testing::device_event("lamp", "State", "1");
  constexpr long long kInFlight = 200;
  long long sent = 0;
  const std::clock_t cpu_start = std::clock();
  for (auto _ : state) {
    while (sent - env.publish_count.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
    engine.dispatch(event);
    ++sent;
  }
  while (env.publish_count.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  state.counters["cpu_per_event_ns"] = sent > 0 ? cpu_seconds * 1e9 / static_cast<double>(sent) : 0;
}

void BM_ChainWithHandoff(benchmark::State& state) {
  testing::register_test_blocks();
  RecordingEnv env;
  quiet(env);
  record_runs(env, state);
  Engine engine(env);
  engine.apply({chain_scenario()});
  drive_chain(state, engine, env);
  engine.stop();
}
BENCHMARK(BM_ChainWithHandoff)->ArgName("recorded")->Arg(0)->Arg(1)->UseRealTime();

// A field of /proc/self/status ("Threads", "VmSize", "VmRSS"): the number in it (kB for sizes).
double proc_status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// The same chain beside S - 1 small scenarios of the same shape that watch other devices than the
// one driven: what the rest of the home costs each event, and what every running scenario costs
// the process in threads, address space and memory.
void BM_ChainAmongScenarios(benchmark::State& state) {
  testing::register_test_blocks();
  RecordingEnv env;
  quiet(env);
  Engine engine(env);
  std::vector<model::Scenario> home{chain_scenario()};
  const auto count = static_cast<int>(state.range(0));
  for (int i = 1; i < count; ++i) {
    const std::string n = std::to_string(i);
    home.push_back(ScenarioBuilder("other" + n)
                       .node("t", "watch", R"({"key":"sensor)" + n + R"(/State"})")
                       .node("c", "pass")
                       .node("a", "publish")
                       .wire("t", "c")
                       .wire("c", "a")
                       .s);
  }
  engine.apply(home);
  state.counters["threads"] = proc_status("Threads");
  state.counters["vm_mb"] = proc_status("VmSize") / 1024;
  state.counters["rss_mb"] = proc_status("VmRSS") / 1024;
  drive_chain(state, engine, env);
  engine.stop();
}
BENCHMARK(BM_ChainAmongScenarios)->Arg(1)->Arg(1000)->UseRealTime();

// The same chain run on the caller's thread: the routing cost alone, with node and wire traces
// sent to the environment as in a live scenario.
void BM_RoutingStep(benchmark::State& state) {
  testing::register_test_blocks();
  RecordingEnv env;
  quiet(env);
  record_runs(env, state);
  auto rt = compile(chain_scenario(), env);
  const Msg msg = msg_from_value(state::parse("lamp", "State", "1"));
  for (auto _ : state) (*rt)->run_input_now("c", 0, msg);
  // c input, c output, a input: three jobs per run.
  state.SetItemsProcessed(state.iterations() * 3);
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * 3),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoutingStep)->ArgName("recorded")->Arg(0)->Arg(1);

void BM_Expand(benchmark::State& state) {
  testing::register_test_blocks();
  RecordingEnv env;
  env.names["lamp"] = "Лампа в зале";
  auto rt = compile(ScenarioBuilder("bench", "Дом").s, env);
  Msg msg = msg_from_value(state::parse("lamp", "State", "21.5"));
  msg.origin = "Датчик";
  const std::string tmpl = "{device} · {property} = {value} ({origin})";
  for (auto _ : state) benchmark::DoNotOptimize(expand(tmpl, **rt, msg));
}
BENCHMARK(BM_Expand);

void BM_StoreSet(benchmark::State& state) {
  state::ValueStore store;
  std::string devices[64];
  for (int i = 0; i < 64; ++i) devices[i] = "device" + std::to_string(i);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.set(devices[i % 64], "State", (i & 64) != 0 ? "1" : "0"));
    ++i;
  }
}
BENCHMARK(BM_StoreSet);

}  // namespace
}  // namespace dororiruvi::engine

BENCHMARK_MAIN();
