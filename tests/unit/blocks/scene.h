#pragma once
// A real runtime around one block under test. The block "b" is fed by a manual block "in" and
// each of its outputs k is wired to a probe block "pk" that records what arrives; a separate
// manual "fence" wired to probe "fence" tells when everything queued before it has run (the inbox
// is processed in order, one job and all it causes at a time). The environment records logs,
// publications and names devices; timers and time readings follow a clock the test moves.
//
// Thread rule: RecordingEnv is called from the worker, timer and test threads; mu_ guards every
// recorded list.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/work_pool.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "model/scenario.h"
#include "runs/runs.h"
#include "state/state.h"

namespace dororiruvi::blocks::testing {

using namespace std::chrono_literals;

struct Publication {
  std::string device_id;  // empty for a raw publication
  std::string property;
  std::string topic;  // raw publications only
  std::string value;
  bool retain = false;
  std::chrono::steady_clock::time_point at{};
};

struct Hit {
  int port = -1;  // output of the block under test; -1 for the fence
  engine::Msg msg;
  std::chrono::steady_clock::time_point at;
};

class RecordingEnv final : public engine::Env {
 public:
  std::map<std::string, std::string, std::less<>> names;
  std::optional<std::string> publish_error;  // set before the scenario starts
  // Set before the scenario starts: commands without waiting are recorded as sent and answered
  // only by answer().
  bool hold_answers = false;
  engine::Services services_record;
  state::ValueStore store;

  std::string device_name(std::string_view device_id) const override {
    const auto it = names.find(device_id);
    return it == names.end() ? std::string(device_id) : it->second;
  }
  void log(engine::LogEntry entry) override {
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(entry));
    cv_.notify_all();
  }
  Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value,
                       bool retain) override {
    if (publish_error) return fail(*publish_error);
    store.set_command(device_id, property, value);
    std::lock_guard lock(mu_);
    published_.push_back({std::string(device_id), std::string(property), "", std::string(value), retain, steady_now()});
    cv_.notify_all();
    return {};
  }
  Result<void> publish_raw(std::string_view topic, std::string_view payload, bool retain) override {
    if (publish_error) return fail(*publish_error);
    std::lock_guard lock(mu_);
    published_.push_back({"", "", std::string(topic), std::string(payload), retain, steady_now()});
    cv_.notify_all();
    return {};
  }
  void publish_async(std::string_view device_id, std::string_view property, std::string_view value, bool retain,
                     std::function<void(Result<void>)> done) override {
    if (!hold_answers) {
      done(publish(device_id, property, value, retain));
      return;
    }
    std::lock_guard lock(mu_);
    published_.push_back({std::string(device_id), std::string(property), "", std::string(value), retain});
    held_.push_back(Held{std::string(device_id), std::string(property), std::string(value), std::move(done)});
    cv_.notify_all();
  }
  // Answers the i-th held command (counted from the first ever held): accepted unless `error`.
  void answer(std::size_t i, std::optional<std::string> error = std::nullopt) {
    Held h;
    {
      std::lock_guard lock(mu_);
      h = std::move(held_.at(i));
    }
    if (error) {
      h.done(fail(*error));
      return;
    }
    store.set_command(h.device_id, h.property, h.value);
    h.done({});
  }
  std::size_t held_count_locked() const { return held_.size(); }
  const engine::Services& services() const override { return services_record; }
  state::ValueStore& state() override { return store; }
  void trace(engine::TraceEvent) override {}

  void record(Hit hit) {
    std::lock_guard lock(mu_);
    hits_.push_back(std::move(hit));
    cv_.notify_all();
  }

  // Waits until pred() holds over the recorded state (checked under the lock), at most `limit`.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  // Everything recorded since the last take, apart from the start line of the scenario.
  std::vector<Hit> take_hits() {
    std::lock_guard lock(mu_);
    std::vector<Hit> out;
    for (auto& h : hits_) {
      if (h.port >= 0) out.push_back(std::move(h));
    }
    hits_.clear();
    return out;
  }
  std::vector<engine::LogEntry> take_logs() {
    std::lock_guard lock(mu_);
    std::vector<engine::LogEntry> out;
    for (auto& e : logs_) {
      if (e.text != "сценарий запущен") out.push_back(std::move(e));
    }
    logs_.clear();
    return out;
  }
  std::vector<Publication> take_published() {
    std::lock_guard lock(mu_);
    return std::exchange(published_, {});
  }

  // Read under the lock inside wait_for predicates only.
  // Messages out of the block under test, fences left out.
  std::size_t hit_count_locked() const { return hits_.size() - fence_count_locked(); }
  std::size_t fence_count_locked() const {
    std::size_t n = 0;
    for (const auto& h : hits_) n += h.port < 0 ? 1 : 0;
    return n;
  }
  std::size_t published_count_locked() const { return published_.size(); }
  std::size_t log_count_locked() const { return logs_.size(); }

 private:
  std::chrono::steady_clock::time_point steady_now() const {
    return services_record.clock ? services_record.clock->steady_now() : std::chrono::steady_clock::now();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Hit> hits_;
  std::vector<engine::LogEntry> logs_;
  std::vector<Publication> published_;
  struct Held {
    std::string device_id;
    std::string property;
    std::string value;
    std::function<void(Result<void>)> done;
  };
  std::vector<Held> held_;
};

// Records every message it receives in the environment; its id "pK" names output K of "b".
class Probe final : public engine::Block {
 public:
  explicit Probe(int port) : port_(port) {}
  engine::Outputs process(engine::Runtime& runtime, int, engine::Msg& msg) override {
    dynamic_cast<RecordingEnv&>(runtime.service_env()).record(Hit{port_, std::move(msg), std::chrono::steady_clock::now()});
    return {};
  }

 private:
  int port_;
};

// The process registry with every block type and the probe, filled once.
inline void ensure_registered() {
  static const bool done = [] {
    engine::BlockTypes& r = engine::block_types();
    r.clear();
    register_all_blocks(r);
    r.register_type(engine::BlockTypeInfo{.type = "probe", .title = "Проба", .category = "action", .inputs = 1},
                    [](const model::Node& node) -> Result<std::unique_ptr<engine::Block>> {
                      const int port = node.id == "pfence" ? -1 : std::stoi(node.id.substr(1));
                      return std::make_unique<Probe>(port);
                    });
    return true;
  }();
  (void)done;
}

inline model::Node make_node(std::string id, std::string type, const Json* props = nullptr) {
  model::Node n;
  n.id = std::move(id);
  n.type = std::move(type);
  if (props) n.props = std::make_shared<const Json>(*props);
  return n;
}

class Scene {
 public:
  // `props` is the JSON text of the block's settings; empty for none.
  Scene(std::string type, const std::string& props, int outputs, std::string name = "") {
    ensure_registered();
    env_.services_record.io = &io_.context();
    env_.services_record.work = &work_;
    env_.services_record.clock = &clock_;
    env_.services_record.runs = runs_;
    scenario_.id = "s1";
    scenario_.name = "Тест";
    scenario_.enabled = true;
    model::Node block;
    if (props.empty()) {
      block = make_node("b", std::move(type));
    } else {
      const Json bag = Json::parse(props);
      block = make_node("b", std::move(type), &bag);
    }
    block.name = std::move(name);
    scenario_.nodes.push_back(std::move(block));
    scenario_.nodes.push_back(make_node("in", "manual"));
    scenario_.nodes.push_back(make_node("fence", "manual"));
    scenario_.nodes.push_back(make_node("pfence", "probe"));
    scenario_.wires.push_back(wire("in", 0, "b"));
    scenario_.wires.push_back(wire("fence", 0, "pfence"));
    for (int k = 0; k < outputs; ++k) {
      // Not "p" + to_string: g++ 12 at -O3 reports a false -Wrestrict there (GCC bug 105329).
      const std::string probe = std::string(1, 'p') + std::to_string(k);
      scenario_.nodes.push_back(make_node(probe, "probe"));
      scenario_.wires.push_back(wire("b", k, probe));
    }
  }

  // The order matters: no timer handler may still be handing work to the pool when the pool
  // goes, and the last runtime reference (held by queued tasks) must go while the environment
  // and the io_context its timers belong to still exist.
  ~Scene() {
    if (runtime_) runtime_->stop();
    io_.stop();
    runtime_.reset();
    work_.stop();
  }

  RecordingEnv& env() { return env_; }
  // The run history the scenario records into (in memory only).
  runs::Store& runs() { return *runs_; }
  engine::Runtime& runtime() { return *runtime_; }
  // Starts at the real present moment; set its wall reading before start() for a time of day.
  ManualClock& clock() { return clock_; }
  // Waits (generously) until n timers are set: a timer callable that sets the next one runs on a
  // blocking thread after advance() returns, and nothing signals when it has.
  bool wait_timers(std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (clock_.pending() == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Lets everything sent so far run (so its timers are set), moves the clock, firing the timers
  // that come due, then waits until whatever they queued has been processed. Timer callables (pulse ends, schedules) finish on a blocking thread later:
  // wait for what they do.
  void advance(std::chrono::nanoseconds d) {
    fence();
    clock_.advance(d);
    fence();
  }

  void start() {
    auto compiled = engine::compile(scenario_, env_);
    if (!compiled) throw std::runtime_error(compiled.error().text());
    runtime_ = *compiled;
    runtime_->start();
  }
  void stop() { runtime_->stop(); }

  // Feeds the block under test as its input would.
  void send(std::string payload) { runtime_->kick("in", engine::new_msg(std::move(payload))); }
  void send(engine::Msg msg) { runtime_->kick("in", std::move(msg)); }

  // Returns once everything queued before has been processed.
  bool fence() {
    std::size_t before = 0;
    env_.wait_for([&] {
      before = env_.fence_count_locked();
      return true;
    });
    runtime_->kick("fence", engine::new_msg("fence"));
    return env_.wait_for([&] { return env_.fence_count_locked() > before; });
  }

  // Sends each payload and returns what came out, after a fence.
  std::vector<Hit> run(std::initializer_list<std::string> payloads) {
    for (const auto& p : payloads) send(p);
    fence();
    return env_.take_hits();
  }

 private:
  static model::Wire wire(const std::string& from, int port, const std::string& to) {
    model::Wire w;
    w.id = from + ":" + std::to_string(port) + "->" + to;
    w.from = {from, port};
    w.to = {to, 0};
    return w;
  }

  IoPool io_{1};
  ManualClock clock_;
  std::shared_ptr<runs::Store> runs_ =
      std::make_shared<runs::Store>("", runs::Limits{}, [this] { return unix_millis(clock_.now()); });
  RecordingEnv env_;
  WorkPool work_{1};
  model::Scenario scenario_;
  std::shared_ptr<engine::Runtime> runtime_;
};

}  // namespace dororiruvi::blocks::testing
