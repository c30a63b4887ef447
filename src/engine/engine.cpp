#include "engine/engine.h"

#include "engine/msg.h"
#include "engine/runtime.h"

namespace dororiruvi::engine {

Engine::Engine(Env& env) : env_(env), watchers_(std::make_shared<const Watchers>()) {}

Engine::~Engine() { stop(); }

std::vector<CompileError> Engine::apply(const std::vector<model::Scenario>& scenarios) {
  std::lock_guard apply_lock(apply_mu_);
  Table current;
  {
    std::shared_lock lock(mu_);
    current = runtimes_;
  }
  Table next;
  std::vector<CompileError> errors;
  for (const model::Scenario& scenario : scenarios) {
    if (!scenario.enabled) continue;
    // An unchanged scenario keeps its runtime, and with it its timers, its blocks' state and
    // its listeners: applying one scenario must not disturb the others. Compiling it again
    // would build the same runtime.
    if (const auto it = current.find(scenario.id); it != current.end() && it->second->unchanged_by(scenario)) {
      next.insert_or_assign(scenario.id, it->second);
      continue;
    }
    auto compiled = compile(scenario, env_);
    if (!compiled) {
      errors.push_back(CompileError{scenario.id, compiled.error().text()});
      LogEntry entry;
      entry.scenario_id = scenario.id;
      entry.scenario_name = scenario.name;
      entry.level = LogLevel::Error;
      entry.text = "сценарий не запущен: " + compiled.error().text();
      env_.log(std::move(entry));
      continue;
    }
    next.insert_or_assign(scenario.id, std::move(*compiled));
  }
  List stopping;
  for (const auto& [id, rt] : current) {
    const auto it = next.find(id);
    if (it == next.end() || it->second != rt) stopping.push_back(rt);
  }
  List starting;
  for (const auto& [id, rt] : next) {
    const auto it = current.find(id);
    if (it == current.end() || it->second != rt) starting.push_back(rt);
  }
  auto watchers = std::make_shared<Watchers>();
  for (const auto& [id, rt] : next) {
    for (const std::string& key : rt->watched()) (*watchers)[key].push_back(rt);
  }

  {
    std::unique_lock lock(mu_);
    runtimes_ = next;
    watchers_ = std::move(watchers);
    errors_ = errors;
  }
  // Every runtime that goes is silent before any new one starts: a listener of the new one
  // may bind the port the old one held, and no scenario runs twice at one moment.
  for (const auto& rt : stopping) rt->stop();
  carry_counts(stopping, next);
  stopping.clear();
  for (const auto& rt : starting) rt->start();
  return errors;
}

void Engine::dispatch(const DeviceEvent& event) {
  std::shared_ptr<const Watchers> watchers;
  {
    std::shared_lock lock(mu_);
    watchers = watchers_;
  }
  if (watchers->empty()) return;
  const std::string key = event.key();
  const auto it = watchers->find(key);
  if (it == watchers->end()) return;
  for (const auto& rt : it->second) rt->deliver(event, key);
}

bool Engine::trigger(std::string_view scenario_id, std::string_view block_id, std::string payload) {
  return run_by_hand(scenario_id, block_id, std::move(payload)).status != ByHand::Status::NotRunning;
}

Engine::ByHand Engine::run_by_hand(std::string_view scenario_id, std::string_view block_id, std::string payload) {
  std::shared_ptr<Runtime> rt;
  {
    std::shared_lock lock(mu_);
    const auto it = runtimes_.find(scenario_id);
    if (it == runtimes_.end()) return {ByHand::Status::NotRunning};
    rt = it->second;
  }
  if (!rt->is_trigger(block_id)) {
    // Callers of the API may start a flow from any block, and naming none is no error; such a
    // start is recorded as the block's own, not as one by hand.
    rt->kick(block_id, new_msg(std::move(payload)));
    return {ByHand::Status::NotTrigger};
  }
  return {ByHand::Status::Started, rt->kick_by_hand(block_id, new_msg(std::move(payload)))};
}

bool Engine::running(std::string_view scenario_id) const {
  std::shared_lock lock(mu_);
  return runtimes_.contains(scenario_id);
}

std::size_t Engine::watching(std::string_view key) const {
  std::shared_lock lock(mu_);
  const auto it = watchers_->find(key);
  return it == watchers_->end() ? 0 : it->second.size();
}

std::vector<CompileError> Engine::errors() const {
  std::shared_lock lock(mu_);
  return errors_;
}

namespace {

void add_counts(Engine::ScenarioCounts& to, const Engine::ScenarioCounts& from) {
  to.runs += from.runs;
  to.errors += from.errors;
  to.step_stops += from.step_stops;
}

}  // namespace

void Engine::carry_counts(const List& stopped, const Table& next) {
  std::vector<ScenarioCounts> restarted;
  for (const auto& rt : stopped) {
    if (!next.contains(rt->id())) continue;
    const Runtime::Counts c = rt->counts();
    restarted.push_back(ScenarioCounts{rt->id(), c.runs, c.errors, c.step_stops, 0});
  }
  std::unique_lock lock(mu_);
  std::map<std::string, ScenarioCounts, std::less<>> carried;
  // A runtime that runs on still owes its scenario what its predecessors counted.
  for (auto& [id, total] : carried_) {
    if (next.contains(id)) carried.emplace(id, std::move(total));
  }
  for (const ScenarioCounts& c : restarted) {
    auto [it, added] = carried.try_emplace(c.id, ScenarioCounts{c.id});
    add_counts(it->second, c);
  }
  carried_ = std::move(carried);
}

std::vector<Engine::ScenarioCounts> Engine::counts() const {
  Table runtimes;
  std::map<std::string, ScenarioCounts, std::less<>> carried;
  {
    std::shared_lock lock(mu_);
    runtimes = runtimes_;
    carried = carried_;
  }
  std::vector<ScenarioCounts> out;
  out.reserve(runtimes.size());
  for (const auto& [id, rt] : runtimes) {
    const Runtime::Counts c = rt->counts();
    ScenarioCounts s{id, c.runs, c.errors, c.step_stops, c.queued};
    if (const auto it = carried.find(id); it != carried.end()) add_counts(s, it->second);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Engine::stalled() const {
  Table runtimes;
  {
    std::shared_lock lock(mu_);
    runtimes = runtimes_;
  }
  std::vector<std::string> out;
  for (const auto& [id, rt] : runtimes) {
    if (rt->stalled()) out.push_back(id);
  }
  return out;
}

void Engine::stop() {
  std::lock_guard apply_lock(apply_mu_);
  Table old;
  {
    std::unique_lock lock(mu_);
    old.swap(runtimes_);
    watchers_ = std::make_shared<const Watchers>();
    carried_.clear();
  }
  for (auto& [id, rt] : old) rt->stop();
}

}  // namespace dororiruvi::engine
