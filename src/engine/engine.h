#pragma once
// The set of running scenarios: brought in line with the stored ones on every apply, handed each
// device event that one of their triggers watches, and asked which scenarios run and which failed
// to compile.
//
// Thread rule: every method may be called from any thread. mu_ guards runtimes_, watchers_ and
// errors_ and is never held while a runtime starts, stops or receives an event. apply() and
// stop() run one at a time under apply_mu_, held for the whole call, so that no call stops
// runtimes another has not started yet.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "engine/env.h"
#include "model/scenario.h"

namespace dororiruvi::engine {

class Runtime;

class Engine {
 public:
  explicit Engine(Env& env);
  ~Engine();  // stops every runtime
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Brings the running set in line with the list. An enabled scenario whose runtime runs and is
  // unchanged by its document (Runtime::unchanged_by) keeps that runtime, untouched; every other
  // enabled one is compiled. Then the new set is swapped in, every runtime that is not in it any
  // more (removed, disabled, changed) is stopped, and only after that the new ones start. A
  // scenario that does not compile is logged and listed; the others run.
  std::vector<CompileError> apply(const std::vector<model::Scenario>& scenarios);
  // Hands the event to every running scenario that watches its key, on the caller's thread; the
  // others never see it, so an event costs the same however many scenarios watch other devices.
  void dispatch(const DeviceEvent& event);
  // Starts a chain by hand from the block's output 0. False when the scenario is not running;
  // true otherwise, even when no block has that id.
  bool trigger(std::string_view scenario_id, std::string_view block_id, std::string payload);
  // ▶ in the editor: a trigger block of a running scenario lets the payload out of its output 0
  // as if it had fired, and the run it starts is marked as started by hand. Any other block id
  // (or none) starts from there as trigger() always did: NotTrigger, and no run id.
  struct ByHand {
    enum class Status { Started, NotRunning, NotTrigger } status = Status::Started;
    std::uint64_t run = 0;  // 0 when no history is kept
  };
  ByHand run_by_hand(std::string_view scenario_id, std::string_view block_id, std::string payload);
  bool running(std::string_view scenario_id) const;
  // How many running scenarios a device event with that key ("device/property") reaches.
  std::size_t watching(std::string_view key) const;
  std::vector<CompileError> errors() const;
  // Stops every runtime; the error list stays.
  void stop();

  // What the metrics report of each running scenario. A scenario that runs on after an apply
  // keeps counting from where it was; one that stopped drops out.
  struct ScenarioCounts {
    std::string id;
    std::uint64_t runs = 0;
    std::uint64_t errors = 0;
    std::uint64_t step_stops = 0;
    std::size_t queued = 0;
  };
  std::vector<ScenarioCounts> counts() const;
  // The running scenarios whose turn made no progress since the previous call while they had
  // work (see Runtime::stalled). One caller, the watchdog, once per tick.
  std::vector<std::string> stalled() const;

 private:
  using Table = std::map<std::string, std::shared_ptr<Runtime>, std::less<>>;
  using List = std::vector<std::shared_ptr<Runtime>>;
  // Device key -> the runtimes watching it, in scenario id order. Replaced whole, never changed.
  using Watchers = std::unordered_map<std::string, List, StringHash, std::equal_to<>>;

  // Keeps the counts of the stopped runtimes whose scenario runs on in the next set.
  void carry_counts(const List& stopped, const Table& next);

  Env& env_;
  std::mutex apply_mu_;
  mutable std::shared_mutex mu_;
  Table runtimes_;                            // guarded by mu_
  std::shared_ptr<const Watchers> watchers_;  // guarded by mu_; the same runtimes, for dispatch
  std::vector<CompileError> errors_;          // guarded by mu_
  // guarded by mu_: the counts of the runtimes that earlier applies replaced, by scenario id
  std::map<std::string, ScenarioCounts, std::less<>> carried_;
};

}  // namespace dororiruvi::engine
