#pragma once
// A test environment that records what a scenario does (journal entries, traces, publications)
// and the small block types the engine tests and benchmarks wire together. Thread-safe: the
// worker, timer and task threads write while the test thread waits and reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/work_pool.h"
#include "engine/block.h"
#include "engine/block_types.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "model/scenario.h"
#include "state/state.h"

namespace dororiruvi::engine::testing {

struct Publication {
  std::string device_id;
  std::string property;
  std::string value;
  bool retain = false;
};

class RecordingEnv : public Env {
 public:
  RecordingEnv() : io_(2), work_(4) {
    services_.io = &io_.context();
    services_.work = &work_;
    services_.clock = &clock;
    services_.started_at = clock.steady_now();
  }
  ~RecordingEnv() override {
    work_.stop();
    io_.stop();
  }

  // Every runtime timer waits on it; it moves only when the test moves it.
  ManualClock clock;
  // Benchmarks turn recording off and only count.
  bool keep_traces = true;
  bool keep_logs = true;
  bool keep_publications = true;
  std::atomic<long long> publish_count{0};
  std::map<std::string, std::string> names;  // device id -> catalogue name; set before use

  std::string device_name(std::string_view device_id) const override {
    const auto it = names.find(std::string(device_id));
    return it == names.end() ? std::string(device_id) : it->second;
  }
  void log(LogEntry entry) override {
    if (!keep_logs) return;
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(entry));
    cv_.notify_all();
  }
  Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value,
                       bool retain) override {
    publish_count.fetch_add(1, std::memory_order_relaxed);
    if (!keep_publications) return {};
    std::lock_guard lock(mu_);
    publications_.push_back(Publication{std::string(device_id), std::string(property), std::string(value), retain});
    cv_.notify_all();
    return {};
  }
  Result<void> publish_raw(std::string_view topic, std::string_view payload, bool retain) override {
    return publish(topic, "", payload, retain);
  }
  const Services& services() const override { return services_; }
  // Timer callables and background tasks then run wherever the runtime puts them when the
  // services bring no pool. Before any runtime is compiled.
  void without_work_pool() { services_.work = nullptr; }
  // Runtimes compiled from now on record their runs into the store.
  void with_runs(std::shared_ptr<runs::Store> store) { services_.runs = std::move(store); }
  state::ValueStore& state() override { return store_; }
  void trace(TraceEvent event) override {
    if (!keep_traces) return;
    std::lock_guard lock(mu_);
    traces_.push_back(std::move(event));
    cv_.notify_all();
  }

  std::vector<LogEntry> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<TraceEvent> traces() const {
    std::lock_guard lock(mu_);
    return traces_;
  }
  std::vector<Publication> publications() const {
    std::lock_guard lock(mu_);
    return publications_;
  }
  // Ids of the blocks that processed a message, in order.
  std::vector<std::string> processed() const {
    std::vector<std::string> ids;
    for (const auto& t : traces()) {
      if (t.kind == TraceKind::Node) ids.push_back(t.node_id);
    }
    return ids;
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> texts;
    for (const auto& e : logs()) texts.push_back(e.text);
    return texts;
  }
  std::size_t count_logs(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : logs()) n += e.text == text ? 1 : 0;
    return n;
  }

  // Waits (generously) until the condition holds over the recorded data; false on time-out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  void clear() {
    std::lock_guard lock(mu_);
    logs_.clear();
    traces_.clear();
    publications_.clear();
  }

 private:
  IoPool io_;
  WorkPool work_;
  Services services_;
  state::ValueStore store_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEntry> logs_;
  std::vector<TraceEvent> traces_;
  std::vector<Publication> publications_;
};

// --- test blocks -------------------------------------------------------------------------

// The blocks below wait for nobody unless they say so: Gated waits for the test, and Later keeps
// the default answer of a block that starts work elsewhere.

// Passes every message on to output 0.
class Pass : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg& msg) override {
    Outputs out;
    out.emplace_back(std::move(msg));
    return out;
  }
};

// Takes every message and emits nothing.
class Sink : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg&) override { return {}; }
};

// Throws on every message.
class Crash : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg&) override { throw std::runtime_error("бум"); }
};

// Logs what it saw: payload, origin, port and the side value "k"; then sets "k" on its own copy
// and passes the message on.
class Probe : public Block {
 public:
  explicit Probe(std::string id) : id_(std::move(id)) {}
  bool waits(bool) const override { return false; }
  Outputs process(Runtime& rt, int port, Msg& msg) override {
    const auto k = msg.vars.find("k");
    rt.log(LogLevel::Info, id_,
           "payload=" + msg.payload + " origin=" + msg.origin + " port=" + std::to_string(port) +
               " k=" + (k == msg.vars.end() ? std::string("-") : k->second));
    msg.vars["k"] = id_;
    Outputs out;
    out.emplace_back(std::move(msg));
    return out;
  }

 private:
  std::string id_;
};

// Calls env.publish for every message: the action end of the benchmark chain.
class Publish : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime& rt, int, Msg& msg) override {
    (void)rt.env().publish(msg.device_id.empty() ? "out" : msg.device_id, "State", msg.payload, false);
    return {};
  }
};

// A door the test opens: the first block to reach it waits until it is open.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu);
    open = false;
    entered = 0;
  }
};
inline Gate& gate() {
  static Gate g;
  return g;
}

class Gated : public Block {
 public:
  Outputs process(Runtime&, int, Msg&) override {
    gate().pass();
    return {};
  }
};

// What the Later block's background task saw.
struct TaskState {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
};
inline TaskState& task_state() {
  static TaskState s;
  return s;
}

// Starts the timers and a task of the runtime, by payload: "after" emits on output 0 after
// 100 ms, "input" comes back to itself on port 3 after 100 ms (and then emits on output 1),
// "func" publishes "late" after 100 ms from a timer callable, "go" starts a task that waits for
// its token, "cancel" starts an after-timer and stops its handle at once.
class Later : public Block {
 public:
  explicit Later(std::string id) : id_(std::move(id)) {}
  Outputs process(Runtime& rt, int port, Msg& msg) override {
    using namespace std::chrono_literals;
    if (port == 3) {
      Outputs out(2);
      out[1] = std::move(msg);
      return out;
    }
    if (msg.payload == "after") rt.after(100ms, id_, 0, msg);
    if (msg.payload == "input") rt.after_input(100ms, id_, 3, msg);
    if (msg.payload == "func") {
      rt.after_func(100ms, [&rt] { (void)rt.env().publish("late", "State", "func", false); });
    }
    if (msg.payload == "cancel") rt.after(100ms, id_, 0, msg).stop();
    if (msg.payload == "go") {
      rt.go([](std::stop_token token) {
        task_state().started = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, token, std::chrono::seconds(10), [] { return false; });
        task_state().cancelled = token.stop_requested();
      });
    }
    return {};
  }

 private:
  std::string id_;
};

// Kicks itself once on start, like a start-up trigger.
class Boot : public Block, public Timed {
 public:
  explicit Boot(std::string id) : id_(std::move(id)) {}
  Outputs process(Runtime&, int, Msg&) override { return {}; }
  void start(Runtime& rt) override { rt.kick(id_, new_msg("boot")); }
  void stop() override {}

 private:
  std::string id_;
};

// Watches the device key in its "key" setting. Its message carries a preset origin, which the
// runtime must replace.
class Watch : public Block, public Trigger {
 public:
  explicit Watch(std::string key) : key_(std::move(key)) {}
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg&) override { return {}; }
  std::vector<std::string> watch() const override {
    if (key_.empty()) return {};
    return {key_};
  }
  std::optional<Msg> fire(Runtime&, const DeviceEvent& event) override {
    Msg msg = msg_from_value(event.value);
    msg.origin = "preset";
    return msg;
  }

 private:
  std::string key_;
};

// Records which thread ran each message, and whether two threads were ever inside at once.
struct Seen {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<std::string> payloads;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  void reset() {
    std::lock_guard lock(mu);
    threads.clear();
    payloads.clear();
    inside = 0;
    overlaps = 0;
  }
};
inline Seen& seen() {
  static Seen s;
  return s;
}

class Record : public Block {
 public:
  bool waits(bool) const override { return false; }
  Outputs process(Runtime&, int, Msg& msg) override {
    Seen& s = seen();
    if (s.inside.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    {
      std::lock_guard lock(s.mu);
      s.threads.push_back(std::this_thread::get_id());
      s.payloads.push_back(msg.payload);
    }
    s.inside.fetch_sub(1);
    return {};
  }
};

// Registers the test block types into the process registry, replacing whatever was there.
inline void register_test_blocks() {
  BlockTypes& reg = block_types();
  reg.clear();
  auto add = [&](std::string type, std::string title, int inputs, std::function<std::unique_ptr<Block>(const model::Node&)> make) {
    BlockTypeInfo spec;
    spec.type = std::move(type);
    spec.title = std::move(title);
    spec.category = inputs == 0 ? "trigger" : "logic";
    spec.inputs = inputs;
    spec.outputs = {PortSpec{"Выход", ""}, PortSpec{"Второй", ""}};
    reg.register_type(std::move(spec), [make](const model::Node& node) -> Result<std::unique_ptr<Block>> {
      return make(node);
    });
  };
  add("pass", "Передать", 1, [](const model::Node&) { return std::make_unique<Pass>(); });
  add("sink", "Сток", 1, [](const model::Node&) { return std::make_unique<Sink>(); });
  add("crash", "Сбой", 1, [](const model::Node&) { return std::make_unique<Crash>(); });
  add("probe", "Зонд", 1, [](const model::Node& n) { return std::make_unique<Probe>(n.id); });
  add("publish", "Команда", 1, [](const model::Node&) { return std::make_unique<Publish>(); });
  add("gated", "Затвор", 1, [](const model::Node&) { return std::make_unique<Gated>(); });
  add("later", "Позже", 1, [](const model::Node& n) { return std::make_unique<Later>(n.id); });
  add("boot", "При запуске", 0, [](const model::Node& n) { return std::make_unique<Boot>(n.id); });
  add("record", "Запись", 1, [](const model::Node&) { return std::make_unique<Record>(); });
  add("watch", "Событие", 0, [](const model::Node& n) { return std::make_unique<Watch>(str(read_props(n), "key", "")); });
}

// --- scenario building -------------------------------------------------------------------

struct ScenarioBuilder {
  model::Scenario s;
  explicit ScenarioBuilder(std::string id, std::string name = "Сценарий") {
    s.id = std::move(id);
    s.name = std::move(name);
    s.enabled = true;
    // Every scenario can be flushed: kicking "flusher" makes the probe "flush" log once the
    // jobs queued before have run.
    node("flusher", "pass").node("flush", "probe").wire("flusher", "flush", 0, "wf");
  }
  ScenarioBuilder& node(std::string id, std::string type, std::string props = "", std::string name = "") {
    model::Node n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.name = std::move(name);
    if (!props.empty()) {
      auto parsed = parse_json(props);
      n.props = std::make_shared<const Json>(parsed ? *parsed : Json());
    }
    s.nodes.push_back(std::move(n));
    return *this;
  }
  ScenarioBuilder& wire(std::string from, std::string to, int port = 0, std::string id = "") {
    model::Wire w;
    w.id = id.empty() ? "w" + std::to_string(s.wires.size()) : std::move(id);
    w.from = {std::move(from), port};
    w.to = {std::move(to), 0};
    s.wires.push_back(std::move(w));
    return *this;
  }
  ScenarioBuilder& disabled() {
    s.enabled = false;
    return *this;
  }
};

inline DeviceEvent device_event(std::string device, std::string property, std::string raw) {
  DeviceEvent e;
  e.value = state::parse(device, property, raw);
  e.changed = true;
  return e;
}

}  // namespace dororiruvi::engine::testing
