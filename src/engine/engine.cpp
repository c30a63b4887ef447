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
