#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <cstdlib>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "base/clock.h"
#include "base/files.h"
#include "base/io.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "config/config.h"
#include "devices/devices.h"
#include "engine/engine.h"
#include "engine/env.h"
#include "fetch/fetch.h"
#include "geo/geo.h"
#include "metrics/metrics.h"
#include "mqtt/link.h"
#include "netio/netio.h"
#include "notify/telegram.h"
#include "runs/runs.h"
#include "state/state.h"
#include "store/store.h"
#include "sun/sun.h"
#include "vars/vars.h"

namespace dororiruvi::app {

// ---- EventQueue ---------------------------------------------------------------------------

bool EventQueue::push(std::shared_ptr<const std::string> event, std::string_view key, Clock::time_point now) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const bool had_ready = !events_.empty();
    const bool had_held = !held_.empty();
    if (key.empty()) {
      if (plain_ >= kCapacity) return false;
      events_.push_back(Entry{std::move(event), nullptr});
      ++plain_;
    } else {
      auto it = keys_.find(key);
      if (it == keys_.end()) {
        if (events_.size() - plain_ + held_.size() >= kMaxKeys) return false;
        it = keys_.emplace(std::string(key), KeyState{}).first;
      }
      KeyState& state = it->second;
      if (state.at != SIZE_MAX) {
        events_[state.at].text = std::move(event);  // still waiting: the newer takes its place
      } else if (state.held || (state.taken != Clock::time_point{} && now - state.taken < kKeyInterval)) {
        if (!state.held) held_.push_back(&state);
        state.held = std::move(event);
      } else {
        state.at = events_.size();
        events_.push_back(Entry{std::move(event), &state});
      }
    }
    // Woken when there is newly something to take, or newly something to wait for.
    if ((!had_ready && !events_.empty()) || (!had_held && !held_.empty())) notify = notify_;
  }
  if (notify) notify();
  return true;
}

std::vector<std::shared_ptr<const std::string>> EventQueue::drain(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(events_.size());
  for (auto& e : events_) {
    if (e.key != nullptr) {
      e.key->at = SIZE_MAX;
      e.key->taken = now;
    }
    out.push_back(std::move(e.text));
  }
  events_.clear();
  plain_ = 0;
  std::erase_if(held_, [&](KeyState* state) {
    if (now - state->taken < kKeyInterval) return false;
    out.push_back(std::move(state->held));
    state->held.reset();
    state->taken = now;
    return true;
  });
  forget_quiet_keys(now);
  return out;
}

// A key that went out longer than an interval ago and has nothing waiting holds nothing back:
// its record goes, so a home with many devices keeps few of them. Swept only when many piled
// up, and at most once an interval, since under a flood most are too recent to go.
void EventQueue::forget_quiet_keys(Clock::time_point now) {
  if (keys_.size() < 2 * (held_.size() + 256) || now - swept_ < kKeyInterval) return;
  swept_ = now;
  for (auto it = keys_.begin(); it != keys_.end();) {
    const KeyState& state = it->second;
    if (state.at == SIZE_MAX && !state.held && now - state.taken >= kKeyInterval) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<EventQueue::Clock::time_point> EventQueue::next_due() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> due;
  for (const KeyState* state : held_) {
    const auto at = state->taken + kKeyInterval;
    if (!due || at < *due) due = at;
  }
  return due;
}

void EventQueue::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventQueue::set_notify(std::function<void()> notify) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
    pending = !idle() || closed_;
  }
  // Events that came before the reader was ready must not wait for the next one.
  if (pending) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = notify_;
    }
    if (fn) fn();
  }
}

// ---- The hub ------------------------------------------------------------------------------

namespace {

constexpr char kExtraGroupTitle[] = "Не описано в конфигурации";

// {"type":TYPE,"data":DATA} around a data text already written.
std::shared_ptr<const std::string> event_text(std::string_view type, std::string_view data) {
  std::string out = "{\"type\":";
  json_append_string(out, type);
  out += ",\"data\":";
  out += data;
  out.push_back('}');
  return std::make_shared<const std::string>(std::move(out));
}

std::shared_ptr<const std::string> event_text(std::string_view type, const Json* data) {
  Json j = Json::object();
  j["type"] = type;
  if (data) j["data"] = *data;
  return std::make_shared<const std::string>(json_text(j));
}

// Posts a probe to each loop and waits until all of them ran it or the time is up. A loop that
// is stopped or whose threads all hang never runs it. Not on a thread of these loops. One flag a
// loop, in bytes: g++ at -O3 cannot prove std::vector<bool>'s bit references non-null.
std::vector<char> loops_answer(const std::vector<boost::asio::io_context*>& loops, std::chrono::milliseconds wait) {
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> answered;
  };
  auto probe = std::make_shared<Probe>();
  probe->answered.assign(loops.size(), false);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    boost::asio::post(*loops[i], [probe, i] {
      {
        std::lock_guard lock(probe->mu);
        probe->answered[i] = true;
      }
      probe->cv.notify_all();
    });
  }
  std::unique_lock lock(probe->mu);
  probe->cv.wait_for(lock, wait, [&probe] {
    return std::all_of(probe->answered.begin(), probe->answered.end(), [](char a) { return a != 0; });
  });
  return probe->answered;
}

// A file made and removed in the data folder, without the fsync of a real save: the question
// is whether writes go through at all (a full or read-only file system, a folder gone).
Result<void> check_writable(const std::string& dir) {
  const std::string path = dir + "/.health-probe";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("запись " + path, errno));
  const ssize_t n = ::write(fd, "ok\n", 3);
  const int write_errno = errno;
  ::close(fd);
  ::unlink(path.c_str());
  if (n != 3) return fail(errno_error("запись " + path, n < 0 ? write_errno : ENOSPC));
  return {};
}

// A warning that every message could repeat, written to the process log at most once a minute
// with the number of times it happened since the last line.
class Throttled {
 public:
  // The count to report when a line is due now, else nothing.
  std::optional<std::uint64_t> due(std::uint64_t times = 1) {
    const std::uint64_t n = count_.fetch_add(times, std::memory_order_relaxed) + times;
    const std::int64_t now = unix_millis_now();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 60000) return std::nullopt;
    if (!last_.compare_exchange_strong(last, now)) return std::nullopt;
    count_.fetch_sub(n, std::memory_order_relaxed);
    return n;
  }

 private:
  std::atomic<std::int64_t> last_{0};
  std::atomic<std::uint64_t> count_{0};
};

mqtt::LinkSettings link_settings(const config::Mqtt& m) {
  return mqtt::LinkSettings{m.broker, m.client_id, m.username, m.password, m.prefix, m.ca_file};
}

// Who hears live events. Shared with the cancel operations handed out, which hold it weakly:
// a subscriber that cancels after the hub is gone finds nothing to remove.
//
// Thread rule: mu guards current and next_key. The listeners are replaced whole on every change
// (rare), so that a broadcast (every event) only copies one pointer under mu and calls out with
// no lock held.
struct Audience {
  struct Listeners {
    std::map<int, std::shared_ptr<EventQueue>> queues;
    std::map<int, std::function<void(std::string_view)>> watchers;
  };

  mutable std::shared_mutex mu;
  std::shared_ptr<const Listeners> current = std::make_shared<const Listeners>();
  int next_key = 0;
  // Whether current has queues, read without the lock: most events ask only that.
  std::atomic<bool> any_queue{false};

  std::shared_ptr<const Listeners> now() const {
    std::shared_lock lock(mu);
    return current;
  }
  // Applies a change to a copy of the listeners and installs it; returns the new key.
  int change(const std::function<void(Listeners&, int key)>& edit) {
    std::unique_lock lock(mu);
    auto next = std::make_shared<Listeners>(*current);
    const int key = next_key++;
    edit(*next, key);
    any_queue.store(!next->queues.empty(), std::memory_order_relaxed);
    current = std::move(next);
    return key;
  }
};

}  // namespace

struct App::Impl final : engine::Env {
  Impl(std::shared_ptr<config::Settings> settings_in, store::ScenarioStore& scenarios_in, std::string dir, IoPool& io_in)
      : settings(std::move(settings_in)), scenarios(scenarios_in), data_dir(std::move(dir)), io(io_in), work(4) {}

  // Immutable after create().
  std::shared_ptr<config::Settings> settings;
  store::ScenarioStore& scenarios;
  std::string data_dir;
  IoPool& io;
  // The MQTT connection has a loop thread of its own: a message is read, handed to the engine
  // and the next command written on one thread, without hops between the shared loop's threads
  // (measured: about half the context switches per device event).
  IoPool mqtt_io{1};
  WorkPool work;  // background tasks of blocks
  state::ValueStore values;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<mqtt::Link> link;
  std::size_t log_limit = 500;
  mutable std::atomic<std::size_t> last_catalog_size{0};  // of the last catalogue written, to reserve the next
  std::chrono::milliseconds dedupe{120};
  engine::Services services_;
  std::atomic<std::uint64_t> values_seen{0};
  std::atomic<std::int64_t> last_value_report{0};
  Throttled unlisted_warning;
  Throttled oversize_config_warning;

  // registry_mu guards registry and raw.
  mutable std::shared_mutex registry_mu;
  std::shared_ptr<const devices::Registry> registry = devices::empty_registry();
  std::optional<std::string> raw;

  // log_mu guards ring and ring_next. Once full, the ring is written over in place, oldest
  // first, so that a journal line costs no memory of its own.
  mutable std::mutex log_mu;
  std::vector<engine::LogEntry> ring;
  std::size_t ring_next = 0;  // the oldest entry once the ring is full

  template <class F>
  void for_each_entry(F&& f) const {
    for (std::size_t i = 0; i < ring.size(); ++i) f(ring[(ring_next + i) % ring.size()]);
  }

  const std::shared_ptr<Audience> audience = std::make_shared<Audience>();

  // Figures for the metrics, bumped on the MQTT loop and the command paths.
  metrics::Counter device_events;
  metrics::Counter values_stored;
  metrics::Counter commands_acknowledged;
  metrics::Counter commands_refused;
  metrics::Counter commands_timed_out;
  metrics::Histogram command_seconds;  // acknowledged commands only
  metrics::Counter reconnects;
  std::atomic<bool> link_up{false};
  std::atomic<bool> ever_connected{false};

  // The watchdog's ticker. watch_mu guards stalled and wakes the ticker for the stop.
  mutable std::mutex watch_mu;
  std::condition_variable_any watch_cv;
  std::vector<std::string> stalled;  // the scenarios stuck at the last tick

  // A fault for the tests of the watchdog: the scenario with this id hangs in its first block
  // until the hub stops. Set only through DORORIRUVI_TEST_FAULTS=block-worker:ID.
  std::string fault_scenario;
  std::mutex fault_mu;
  std::condition_variable fault_cv;
  bool fault_released = false;  // guarded by fault_mu

  // The run history is written at most this often, and when the hub stops. runs_mu guards the
  // timer's state: a tick on an io thread (or in an advance of the test clock) and stop() race.
  static constexpr std::chrono::seconds kRunsSaveEvery{5};
  std::mutex runs_mu;
  std::optional<boost::asio::steady_timer> runs_timer;  // guarded by runs_mu
  std::uint64_t runs_clock_timer = 0;                   // guarded by runs_mu
  bool runs_saving = false;                             // guarded by runs_mu: the ticks go on

  std::jthread watcher;  // last: stops before anything it reads goes away

  ~Impl() { stop_saving_runs(); }

  void arm_runs_save() {
    std::lock_guard lock(runs_mu);
    if (!runs_saving) return;
    if (ManualClock* clock = services_.clock) {
      runs_clock_timer = clock->call_at(clock->steady_now() + kRunsSaveEvery, [this] { runs_tick(); });
      return;
    }
    if (!runs_timer) runs_timer.emplace(io.context());
    runs_timer->expires_after(kRunsSaveEvery);
    runs_timer->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) runs_tick();
    });
  }

  void runs_tick() {
    services_.runs->save_if_changed();
    arm_runs_save();
  }

  void stop_saving_runs() {
    std::uint64_t clock_timer = 0;
    {
      std::lock_guard lock(runs_mu);
      runs_saving = false;
      if (runs_timer) runs_timer->cancel();
      clock_timer = std::exchange(runs_clock_timer, 0);
    }
    // A tick the clock runs right now takes runs_mu, so the cancel goes without it.
    if (clock_timer != 0) services_.clock->cancel(clock_timer);
  }

  void count_command(const Result<void>& sent, SteadyTime began) {
    if (sent) {
      commands_acknowledged.add();
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
      command_seconds.observe_micros(static_cast<std::uint64_t>(took.count()));
    } else if (sent.error().kind() == ErrorKind::Timeout) {
      commands_timed_out.add();
    } else {
      commands_refused.add();
    }
  }

  void on_status(const mqtt::Status& status) {
    const bool before = link_up.exchange(status.connected, std::memory_order_relaxed);
    if (status.connected && !before && ever_connected.exchange(true, std::memory_order_relaxed)) reconnects.add();
  }

  void hang_if_faulty(const engine::TraceEvent& event) {
    if (fault_scenario.empty() || event.kind != engine::TraceKind::Node || event.scenario_id != fault_scenario) return;
    std::unique_lock lock(fault_mu);
    fault_cv.wait(lock, [this] { return fault_released; });
  }

  void release_fault() {
    {
      std::lock_guard lock(fault_mu);
      fault_released = true;
    }
    fault_cv.notify_all();
  }

  void watch_loop(std::stop_token stop, std::chrono::milliseconds interval, const std::function<void()>& alive) {
    while (!stop.stop_requested()) {
      const auto next = std::chrono::steady_clock::now() + interval;
      const auto answered = loops_answer({&io.context(), &mqtt_io.context()}, interval / 2);
      auto stuck = engine_->stalled();
      const bool well = answered[0] && answered[1] && stuck.empty();
      std::unique_lock lock(watch_mu);
      stalled = std::move(stuck);
      lock.unlock();
      if (well && alive && !stop.stop_requested()) alive();
      lock.lock();
      watch_cv.wait_until(lock, stop, next, [] { return false; });
    }
  }

  std::shared_ptr<const devices::Registry> current_registry() const {
    std::shared_lock lock(registry_mu);
    return registry;
  }

  // Tells the change watchers, then offers the event to every live subscriber. The data is
  // built, and written as text, only when somebody reads it: most of the time nobody does, and
  // a device event must not pay for JSON that goes nowhere.
  // An event that stands for the latest state of something (a device's property, a block that
  // a message passed) names it as its key: a reader then gets the latest of each rather than
  // every one (EventQueue). The key is the type and the parts.
  void broadcast(std::string_view type, const std::function<Json()>& data,
                 std::initializer_list<std::string_view> key_parts = {}) {
    const auto now = audience->now();
    tell_watchers(*now, type);
    send(*now, type, data, key_parts);
  }

  // The event to every live subscriber of `listeners`, built only when there is one.
  static void send(const Audience::Listeners& listeners, std::string_view type, const std::function<Json()>& data,
                   std::initializer_list<std::string_view> key_parts = {}) {
    if (listeners.queues.empty()) return;
    const Json built = data();
    const auto text = event_text(type, &built);
    std::string key;
    if (key_parts.size() > 0) {
      key = type;
      for (const std::string_view part : key_parts) key.append("\x1f").append(part);
    }
    const auto at = EventQueue::Clock::now();
    for (const auto& [id, queue] : listeners.queues) queue->push(text, key, at);
  }

  // -- MQTT handlers (io threads) --

  void on_config(std::string_view payload) {
    auto parsed = devices::parse(payload);
    if (!parsed) {
      log_line(textf("app: не удалось разобрать конфигурацию контроллеров: %v", parsed.error()));
      engine::LogEntry e;
      e.level = engine::LogLevel::Error;
      e.text = "конфигурация контроллеров не разобрана: " + parsed.error().text();
      log(std::move(e));
      return;
    }
    std::shared_ptr<const devices::Registry> next = std::move(*parsed);
    if (const std::size_t skipped = next->skipped_devices() + next->skipped_controllers(); skipped > 0) {
      if (const auto times = oversize_config_warning.due()) {
        log_line(textf("app: в конфигурации контроллеров больше %d устройств или %d контроллеров — лишние не "
                       "прочитаны (устройств — %d, контроллеров — %d; таких конфигураций за минуту: %d)",
                       devices::kMaxDevices, devices::kMaxControllers, next->skipped_devices(),
                       next->skipped_controllers(), *times));
      }
    }
    bool same = false;
    std::size_t old_size = 0;
    {
      std::unique_lock lock(registry_mu);
      same = registry->hash() == next->hash();
      old_size = raw ? raw->size() : 0;
      registry = next;
      raw = std::string(payload);
    }
    if (same) return;
    {
      std::vector<std::string_view> ids;
      ids.reserve(next->devices().size());
      for (const auto& d : next->devices()) ids.push_back(d->id);
      if (const std::size_t forgotten = values.set_listed(ids); forgotten > 0) {
        log_line(textf("app: значения %d устройств, которых нет в конфигурации, забыты: таких устройств больше %d",
                       forgotten, state::kMaxUnlistedDevices));
      }
    }
    // A large configuration left behind megabytes of freed memory, the one just read or the one
    // it replaced; the readers of the old registry have let go of it by now or soon will.
    if (payload.size() >= kReleaseThreshold || old_size >= kReleaseThreshold) release_free_memory();
    log_line(textf("app: получена конфигурация: контроллеров — %d, устройств — %d", next->controllers().size(),
                   next->devices().size()));
    engine::LogEntry e;
    e.level = engine::LogLevel::Info;
    e.text = textf("получена конфигурация: контроллеров — %d, устройств — %d", next->controllers().size(),
                   next->devices().size());
    log(std::move(e));
    const auto now = audience->now();
    tell_watchers(*now, "devices");
    if (!now->queues.empty()) {
      const auto text = event_text("devices", catalog());
      for (const auto& [key, queue] : now->queues) queue->push(text);
    }
  }

  // One process-log line a minute says that values arrive, without a line per value.
  void count_value() {
    const std::int64_t now = unix_millis_now();
    const std::uint64_t n = values_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    std::int64_t last = last_value_report.load(std::memory_order_relaxed);
    if (n > 1 && now - last < 60000) return;
    if (!last_value_report.compare_exchange_strong(last, now)) return;
    log_line(n == 1 ? std::string("app: значения устройств поступают")
                    : textf("app: значений устройств получено: %d", n));
  }

  void on_device(std::string_view device, std::string_view property, std::string_view payload, bool retained) {
    count_value();
    device_events.add();
    auto stored = values.set_bounded(device, property, payload);
    if (!stored) {
      if (const auto times = unlisted_warning.due()) {
        log_line(textf("app: устройств, которых нет в конфигурации, уже %d — значения новых не сохраняются "
                       "(пропущено значений: %d)",
                       state::kMaxUnlistedDevices, *times));
      }
      return;
    }
    state::Event& ev = *stored;
    values_stored.add();
    values.publish(ev);
    broadcast("value", [&ev] { return state::to_json(ev.value); }, {ev.value.device_id, ev.value.property});
    if (dedupe.count() > 0 && !ev.changed && ev.prev && ev.value.at - ev.prev->at < dedupe) return;
    engine_->dispatch(engine::DeviceEvent{std::move(ev), retained});
  }

  // -- Env --

  std::string device_name(std::string_view device_id) const override {
    const auto reg = current_registry();
    if (const auto dev = reg->get(device_id); dev && !dev->name.empty()) return dev->name;
    return std::string(device_id);
  }

  void log(engine::LogEntry entry) override {
    if (entry.at == 0) entry.at = unix_millis_now();
    const auto now = audience->now();
    // The live event is made before the entry moves into the ring, and only for a reader.
    Json built;
    if (!now->queues.empty()) built = engine::to_json(entry);
    {
      std::lock_guard lock(log_mu);
      if (ring.size() < log_limit) {
        ring.push_back(std::move(entry));
      } else {
        ring[ring_next] = std::move(entry);
        ring_next = (ring_next + 1) % ring.size();
      }
    }
    tell_watchers(*now, "log");
    send(*now, "log", [&built] { return built; });
  }

  Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value,
                       bool retain) override {
    const auto began = std::chrono::steady_clock::now();
    auto sent = link->publish(device_id, property, value, mqtt::Retain{retain});
    count_command(sent, began);
    if (!sent) return sent;
    values.set_command(device_id, property, value);
    values_stored.add();
    return {};
  }

  Result<void> publish_raw(std::string_view topic, std::string_view payload, bool retain) override {
    return link->publish_raw(topic, payload, mqtt::Retain{retain});
  }

  void publish_async(std::string_view device_id, std::string_view property, std::string_view value, bool retain,
                     std::function<void(Result<void>)> done) override {
    link->publish_async(device_id, property, value, mqtt::Retain{retain},
                        [this, device = std::string(device_id), prop = std::string(property),
                         text = std::string(value), done = std::move(done),
                         began = std::chrono::steady_clock::now()](Result<void> sent) {
                          count_command(sent, began);
                          if (sent) {
                            values.set_command(device, prop, text);
                            values_stored.add();
                          }
                          done(std::move(sent));
                        });
  }

  const engine::Services& services() const override { return services_; }
  state::ValueStore& state() override { return values; }

  void trace(engine::TraceEvent event) override {
    hang_if_faulty(event);
    // The editor flashes the block or wire: the latest pass of each is all it can show. A pass
    // changes nothing that the change watchers keep, so they are not told.
    send(*audience->now(), "trace", [&event] { return engine::to_json(event); },
         {event.scenario_id, event.kind == engine::TraceKind::Node ? "n" : "w", event.node_id, event.wire_id});
  }

  // Only an editor that is open shows the passes; without one a block's run builds no trace.
  bool tracing() const override {
    return !fault_scenario.empty() || audience->any_queue.load(std::memory_order_relaxed);
  }

  // -- Views --

  // A device of the registry (its text written once) or one the configuration lacks, with
  // the values it reported.
  void append_device_view(std::string& out, const devices::Registry& reg, std::size_t i) const {
    out += reg.json_open(i);
    values.append_device_json(out, reg.devices()[i]->id);
    out.push_back('}');
  }
  void append_device_view(std::string& out, const devices::Device& dev) const {
    devices::append_json_open(out, dev);
    values.append_device_json(out, dev.id);
    out.push_back('}');
  }

  // Written as text member by member: with thousands of devices a tree of it would cost many
  // times the text.
  std::string catalog() const {
    const auto reg = current_registry();
    const auto snap = settings->snapshot();
    std::string out;
    // A catalogue of thousands of devices is megabytes: grown by doubling it would be copied
    // a dozen times over. The next one is about as large as the last.
    out.reserve(last_catalog_size.load(std::memory_order_relaxed) * 33 / 32);
    out += "{\"controllers\":";
    if (reg->controllers().empty()) {
      out += "null";
    } else {
      out.push_back('[');
      for (std::size_t i = 0; i < reg->controllers().size(); ++i) {
        if (i > 0) out.push_back(',');
        devices::append_json(out, reg->controllers()[i]);
      }
      out.push_back(']');
    }
    out += ",\"devices\":";
    std::unordered_set<std::string_view> known;
    known.reserve(reg->devices().size());
    if (reg->devices().empty()) out += "null";
    for (std::size_t i = 0; i < reg->devices().size(); ++i) {
      const auto& d = *reg->devices()[i];
      known.insert(d.id);
      out.push_back(i == 0 ? '[' : ',');
      append_device_view(out, *reg, i);
    }
    if (!reg->devices().empty()) out.push_back(']');
    out += ",\"groups\":[";
    bool first = true;
    for (const auto& g : devices::groups()) {
      if (!first) out.push_back(',');
      first = false;
      devices::append_json(out, g);
    }
    out += "],\"extra\":";
    std::set<std::string, std::less<>> extra_ids;
    for (auto& id : values.device_ids()) {
      if (!known.contains(id)) extra_ids.insert(std::move(id));
    }
    if (extra_ids.empty()) out += "null";
    first = true;
    for (const auto& id : extra_ids) {
      devices::Device d;
      d.id = id;
      d.name = id;
      d.group_title = kExtraGroupTitle;
      d.slug = "unknown";
      d.icon = "▪";
      d.accent = "#64748b";
      d.supported = true;
      out.push_back(first ? '[' : ',');
      first = false;
      append_device_view(out, d);
    }
    if (!extra_ids.empty()) out.push_back(']');
    out += ",\"prefix\":";
    json_append_string(out, snap.mqtt.prefix);
    out += ",\"hash\":";
    json_append_string(out, reg->hash());
    out.push_back('}');
    last_catalog_size.store(out.size(), std::memory_order_relaxed);
    return out;
  }

  Json summaries() const {
    std::map<std::string, std::string, std::less<>> errors;
    for (const auto& e : engine_->errors()) errors.emplace(e.scenario_id, e.message);
    Json list = Json::array();
    for (const auto& s : scenarios.list()) {
      Json j = Json::object();
      j["id"] = s.id;
      j["name"] = s.name;
      j["enabled"] = s.enabled;
      j["running"] = engine_->running(s.id);
      j["nodeCount"] = s.nodes.size();
      j["updatedAt"] = s.updated_at;
      if (const auto it = errors.find(s.id); it != errors.end() && !it->second.empty()) j["error"] = it->second;
      list.push_back(std::move(j));
    }
    return list;
  }

  std::vector<engine::CompileError> apply() {
    const auto list = scenarios.list();
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& s : list) ids.push_back(s.id);
    // Runs of a deleted scenario go with it; those of a changed one stay.
    services_.runs->retain(ids);
    auto errors = engine_->apply(list);
    broadcast("scenarios", [this] { return summaries(); });
    return errors;
  }

  // The store took a change, whether or not its file was written: whoever keeps a view of the
  // stored scenarios must drop it, though the engine has not seen the change yet.
  void scenarios_changed() const { tell_watchers(*audience->now(), "scenarios"); }

  static void tell_watchers(const Audience::Listeners& listeners, std::string_view type) {
    for (const auto& [key, watcher] : listeners.watchers) watcher(type);
  }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() = default;

std::unique_ptr<App> App::create(std::shared_ptr<config::Settings> settings, store::ScenarioStore& scenarios,
                                 std::string data_dir, IoPool& io, ManualClock* clock) {
  auto impl = std::make_unique<Impl>(std::move(settings), scenarios, std::move(data_dir), io);
  Impl& h = *impl;
  const auto snap = h.settings->snapshot();
  h.log_limit = static_cast<std::size_t>(snap.log_limit < 1 ? 500 : snap.log_limit);
  h.dedupe = std::chrono::milliseconds(snap.dedupe_ms < 0 ? 0 : snap.dedupe_ms);

  h.engine_ = std::make_unique<engine::Engine>(h);
  mqtt::LinkHandlers handlers;
  handlers.on_warning = [&h](std::string_view text) {
    engine::LogEntry e;
    e.level = engine::LogLevel::Warn;
    e.text = std::string(text);
    h.log(std::move(e));
  };
  handlers.on_config = [&h](std::string_view payload) { h.on_config(payload); };
  handlers.on_device = [&h](std::string_view device, std::string_view property, std::string_view payload,
                            bool retained) { h.on_device(device, property, payload, retained); };
  handlers.on_status = [&h](const mqtt::Status& status) {
    h.on_status(status);
    h.broadcast("status", [&status] { return mqtt::status_json(status); });
  };
  h.link = std::make_unique<mqtt::Link>(h.mqtt_io.context(), std::move(handlers));
  if (const char* faults = std::getenv("DORORIRUVI_TEST_FAULTS")) {
    constexpr std::string_view kBlockWorker = "block-worker:";
    if (std::string_view(faults).starts_with(kBlockWorker)) {
      h.fault_scenario = std::string(std::string_view(faults).substr(kBlockWorker.size()));
      log_line(textf("app: тестовый сбой: сценарий %s зависнет в первом блоке", h.fault_scenario), Severity::Warning);
    }
  }

  engine::Services& s = h.services_;
  s.started_at = std::chrono::steady_clock::now();
  s.vars = std::make_shared<vars::VariableStore>(h.data_dir);
  s.runs = std::make_shared<runs::Store>(join_path(h.data_dir, "runs.json"),
                                         runs::Limits{.keep = static_cast<std::size_t>(snap.runs_keep)},
                                         [clock] { return clock != nullptr ? unix_millis(clock->now()) : unix_millis_now(); });
  s.runs->set_listener([&h](std::string_view type, std::string_view scenario, std::string_view block,
                            const std::function<Json()>& data) {
    // Many runs in a moment reach a reader as the latest of each scenario (and filtered events
    // as the latest count of each block).
    if (block.empty()) {
      h.broadcast(type, data, {scenario});
    } else {
      h.broadcast(type, data, {scenario, block});
    }
  });
  s.runs->load();
  s.io = &io.context();
  s.net = netio::Manager::create(io.context(), [&h](LogLevel level, std::string text) {
    engine::LogEntry e;
    e.level = level;
    e.text = std::move(text);
    h.log(std::move(e));
  });
  s.http = fetch::HttpClient::create(std::chrono::seconds(30));
  s.work = &h.work;
  s.clock = clock;
  s.telegram = std::make_shared<notify::Telegram>(snap.endpoints.telegram, std::chrono::seconds(12));
  s.sun = std::make_shared<sun::Online>(snap.endpoints.forecast, std::chrono::seconds(8));
  s.geo = std::make_shared<geo::Resolver>(h.data_dir, snap.endpoints.geocoding, std::chrono::seconds(8));
  s.location = [&h] {
    const auto c = h.settings->snapshot();
    return engine::Place{c.location.city, c.location.lat, c.location.lon};
  };
  s.telegram_defaults = [&h] {
    const auto c = h.settings->snapshot();
    return engine::TelegramDefaults{c.telegram.token, c.telegram.chats};
  };
  s.mqtt_subscribe = [&h](std::string_view filter, engine::MqttHandler handler) -> Result<CancelFn> {
    return h.link->subscribe_topic(filter, std::move(handler));
  };
  s.devices = [&h] {
    std::vector<engine::DeviceRef> out;
    const auto reg = h.current_registry();
    out.reserve(reg->devices().size());
    for (const auto& d : reg->devices()) out.push_back(engine::DeviceRef{d->id, d->slug, d->name});
    return out;
  };
  return std::unique_ptr<App>(new App(std::move(impl)));
}

void App::start() {
  impl_->link->start(link_settings(impl_->settings->snapshot().mqtt));
  impl_->apply();
  {
    std::lock_guard lock(impl_->runs_mu);
    impl_->runs_saving = true;
  }
  impl_->arm_runs_save();
}

void App::stop() {
  if (impl_->watcher.joinable()) {
    impl_->watcher.request_stop();
    impl_->watcher.join();
  }
  impl_->release_fault();
  impl_->stop_saving_runs();
  impl_->engine_->stop();
  // After the runtimes: the runs they left open are in it, as stopped.
  impl_->services_.runs->save_if_changed();
  impl_->link->stop();
  impl_->mqtt_io.stop();
  impl_->work.stop();
  if (impl_->services_.net) impl_->services_.net->close();
  if (impl_->services_.http) impl_->services_.http->close();
}

std::vector<engine::CompileError> App::apply_scenarios() { return impl_->apply(); }

Result<App::Saved> App::save_scenario(model::Scenario scenario) {
  auto stored = impl_->scenarios.save(std::move(scenario));
  impl_->scenarios_changed();
  if (!stored) return fail(std::move(stored).error());
  Saved saved{std::move(*stored), impl_->apply()};
  return saved;
}

Result<void> App::remove_scenario(const std::string& id) {
  auto removed = impl_->scenarios.remove(id);
  impl_->scenarios_changed();
  if (!removed) return removed;
  impl_->apply();
  return {};
}

Result<void> App::import_scenarios(int /*version*/, std::vector<model::Scenario> list) {
  auto replaced = impl_->scenarios.replace(std::move(list));
  impl_->scenarios_changed();
  if (!replaced) return replaced;
  impl_->apply();
  return {};
}

Result<bool> App::update_layout(const std::string& id, const std::vector<store::Position>& positions) {
  return impl_->scenarios.update_layout(id, positions);
}

bool App::trigger(std::string_view scenario_id, std::string_view block_id, std::string payload) {
  return impl_->engine_->trigger(scenario_id, block_id, std::move(payload));
}

App::ByHand App::run_by_hand(std::string_view scenario_id, std::string_view block_id, std::string payload) {
  const auto got = impl_->engine_->run_by_hand(scenario_id, block_id, std::move(payload));
  using S = engine::Engine::ByHand::Status;
  const auto status = got.status == S::Started      ? ByHand::Status::Started
                      : got.status == S::NotRunning ? ByHand::Status::NotRunning
                                                    : ByHand::Status::NotTrigger;
  return ByHand{status, got.run};
}

const runs::Store& App::runs() const { return *impl_->services_.runs; }

Result<config::StoredPassword> App::reconnect(const config::Mqtt& mqtt) {
  const auto password = DR_TRY(impl_->settings->update(mqtt));
  impl_->link->start(link_settings(impl_->settings->snapshot().mqtt));
  return password;
}

Result<void> App::update_location(const config::Location& location) {
  return impl_->settings->update_location(location);
}

Result<void> App::set_variable(std::string_view name, std::string value, vars::Persist persist) {
  if (!impl_->services_.vars->set_within_cap(name, std::move(value), persist)) {
    return fail(vars::too_many_variables_text(), ErrorKind::Invalid);
  }
  return {};
}

void App::remove_variable(std::string_view name) { impl_->services_.vars->remove(name); }

Result<void> App::update_telegram(std::string token, std::vector<std::string> chats) {
  return impl_->settings->update_telegram(std::move(token), std::move(chats));
}

Result<void> App::publish(std::string_view device_id, std::string_view property, std::string_view value,
                          bool retain) {
  return impl_->publish(device_id, property, value, retain);
}

std::string App::catalog_text() const { return impl_->catalog(); }
Json App::catalog_json() const { return Json::parse(impl_->catalog()); }
Json App::scenario_summaries_json() const { return impl_->summaries(); }

Json App::logs_json() const {
  std::lock_guard lock(impl_->log_mu);
  if (impl_->ring.empty()) return nullptr;
  Json list = Json::array();
  impl_->for_each_entry([&list](const engine::LogEntry& e) { list.push_back(engine::to_json(e)); });
  return list;
}

Json App::status_json() const { return mqtt::status_json(impl_->link->status()); }

std::string App::values_text() const {
  std::string out = "[";
  for (const auto& v : impl_->values.snapshot()) {
    if (out.size() > 1) out.push_back(',');
    state::append_json(out, v);
  }
  out.push_back(']');
  return out;
}

Json App::values_json() const { return Json::parse(values_text()); }

std::optional<std::string> App::raw_config() const {
  std::shared_lock lock(impl_->registry_mu);
  return impl_->raw;
}

Subscription App::subscribe() {
  auto queue = std::make_shared<EventQueue>();
  const int key = impl_->audience->change([&queue](Audience::Listeners& l, int k) { l.queues.emplace(k, queue); });
  std::weak_ptr<Audience> audience = impl_->audience;
  std::weak_ptr<EventQueue> weak = queue;
  return Subscription{queue, [audience, key, weak] {
                        if (auto a = audience.lock()) {
                          a->change([key](Audience::Listeners& l, int) { l.queues.erase(key); });
                        }
                        if (auto q = weak.lock()) q->close();
                      }};
}

std::function<void()> App::watch_changes(std::function<void(std::string_view type)> watcher) {
  const int key = impl_->audience->change(
      [&watcher](Audience::Listeners& l, int k) { l.watchers.emplace(k, std::move(watcher)); });
  std::weak_ptr<Audience> audience = impl_->audience;
  return [audience, key] {
    if (auto a = audience.lock()) a->change([key](Audience::Listeners& l, int) { l.watchers.erase(key); });
  };
}

void App::watch(std::chrono::milliseconds interval, std::function<void()> alive) {
  if (impl_->watcher.joinable()) return;
  impl_->watcher = std::jthread([impl = impl_.get(), interval, alive = std::move(alive)](std::stop_token stop) {
    impl->watch_loop(stop, interval, alive);
  });
}

App::Health App::health(std::chrono::milliseconds wait) const {
  Health h;
  const auto answered = loops_answer({&impl_->io.context(), &impl_->mqtt_io.context()}, wait);
  if (!answered[0]) h.reasons.emplace_back("цикл событий не отвечает");
  if (!answered[1]) h.reasons.emplace_back("цикл MQTT не отвечает");
  {
    std::lock_guard lock(impl_->watch_mu);
    for (const auto& id : impl_->stalled) h.reasons.push_back(textf("сценарий %s не продвигается", id));
  }
  if (auto writable = check_writable(impl_->data_dir); !writable) {
    h.reasons.push_back(textf("папка данных недоступна для записи: %v", writable.error()));
  }
  h.ok = h.reasons.empty();
  h.broker_connected = impl_->link->status().connected;
  return h;
}

void App::write_metrics(metrics::Writer& out) const {
  const Impl& h = *impl_;
  out.family("dororiruvi_device_events_received_total", "counter", "Device values received from the broker.");
  out.sample("dororiruvi_device_events_received_total", {}, h.device_events.value());
  out.family("dororiruvi_values_stored_total", "counter", "Device readings written to the value store.");
  out.sample("dororiruvi_values_stored_total", {}, h.values_stored.value());
  out.family("dororiruvi_commands_total", "counter", "Device commands sent, by outcome.");
  out.sample("dororiruvi_commands_total", {{"outcome", "acknowledged"}}, h.commands_acknowledged.value());
  out.sample("dororiruvi_commands_total", {{"outcome", "refused"}}, h.commands_refused.value());
  out.sample("dororiruvi_commands_total", {{"outcome", "timed_out"}}, h.commands_timed_out.value());
  out.family("dororiruvi_command_duration_seconds", "histogram",
             "Time from sending a device command to the broker's acknowledgement.");
  out.histogram("dororiruvi_command_duration_seconds", {}, h.command_seconds.snapshot());

  const auto scenarios = h.engine_->counts();
  out.family("dororiruvi_scenarios_running", "gauge", "Scenarios running.");
  out.sample("dororiruvi_scenarios_running", {}, static_cast<std::uint64_t>(scenarios.size()));
  const auto per_scenario = [&](std::string_view name, std::string_view type, std::string_view help, auto field) {
    out.family(name, type, help);
    for (const auto& c : scenarios) out.sample(name, {{"scenario", c.id}}, static_cast<std::uint64_t>(field(c)));
  };
  using Counts = engine::Engine::ScenarioCounts;
  per_scenario("dororiruvi_scenario_runs_total", "counter", "Chains a scenario ran.",
               [](const Counts& c) { return c.runs; });
  per_scenario("dororiruvi_scenario_errors_total", "counter", "Errors a scenario wrote to its journal.",
               [](const Counts& c) { return c.errors; });
  per_scenario("dororiruvi_scenario_step_limit_stops_total", "counter",
               "Chains stopped at the step limit (a loop in the graph).", [](const Counts& c) { return c.step_stops; });
  per_scenario("dororiruvi_scenario_queue_depth", "gauge", "Jobs waiting in a scenario's inbox.",
               [](const Counts& c) { return c.queued; });

  out.family("dororiruvi_mqtt_connected", "gauge", "1 while the link to the broker is up.");
  out.sample("dororiruvi_mqtt_connected", {}, static_cast<std::uint64_t>(h.link->status().connected ? 1 : 0));
  out.family("dororiruvi_mqtt_reconnects_total", "counter", "Connections to the broker after the first.");
  out.sample("dororiruvi_mqtt_reconnects_total", {}, h.reconnects.value());
  out.family("dororiruvi_live_clients", "gauge", "Live-channel subscribers.");
  out.sample("dororiruvi_live_clients", {}, static_cast<std::uint64_t>(h.audience->now()->queues.size()));
}

config::Config App::settings_snapshot() const { return impl_->settings->snapshot(); }
const vars::VariableStore& App::vars() const { return *impl_->services_.vars; }
const store::ScenarioStore& App::scenarios() const { return impl_->scenarios; }
const state::ValueStore& App::values() const { return impl_->values; }
const engine::Engine& App::engine() const { return *impl_->engine_; }
const engine::Services& App::services() const { return impl_->services_; }
engine::Env& App::env() { return *impl_; }

}  // namespace dororiruvi::app
