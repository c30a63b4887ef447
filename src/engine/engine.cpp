#include "engine/engine.h"

#include "engine/msg.h"
#include "engine/runtime.h"

namespace dororiruvi::engine {

Engine::Engine(Env& env) : env_(env), watchers_(std::make_shared<const Watchers>()) {}

Engine::~Engine() { stop(); }

std::vector<CompileError> Engine::apply(const std::vector<model::Scenario>& scenarios) {
  std::lock_guard apply_lock(apply_mu_);
  Table fresh;
  std::vector<CompileError> errors;
  for (const model::Scenario& scenario : scenarios) {
    if (!scenario.enabled) continue;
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
    fresh.insert_or_assign(scenario.id, std::move(*compiled));
  }
  auto watchers = std::make_shared<Watchers>();
  for (const auto& [id, rt] : fresh) {
    for (const std::string& key : rt->watched()) (*watchers)[key].push_back(rt);
  }

  Table old;
  {
    std::unique_lock lock(mu_);
    old.swap(runtimes_);
    runtimes_ = fresh;
    watchers_ = std::move(watchers);
    errors_ = errors;
  }
  for (auto& [id, rt] : old) rt->stop();
  carry_counts(old, fresh);
  old.clear();
  for (auto& [id, rt] : fresh) rt->start();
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
  std::shared_ptr<Runtime> rt;
  {
    std::shared_lock lock(mu_);
    const auto it = runtimes_.find(scenario_id);
    if (it == runtimes_.end()) return false;
    rt = it->second;
  }
  rt->kick(block_id, new_msg(std::move(payload)));
  return true;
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

void Engine::carry_counts(const Table& old, const Table& fresh) {
  std::map<std::string, ScenarioCounts, std::less<>> carried;
  for (const auto& [id, rt] : old) {
    if (!fresh.contains(id)) continue;
    const Runtime::Counts c = rt->counts();
    carried.emplace(id, ScenarioCounts{id, c.runs, c.errors, c.step_stops, 0});
  }
  std::unique_lock lock(mu_);
  for (auto& [id, total] : carried) {
    if (const auto it = carried_.find(id); it != carried_.end()) add_counts(total, it->second);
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
  }
  for (auto& [id, rt] : old) rt->stop();
}

}  // namespace dororiruvi::engine
