#pragma once
// The hub: the one object that wires the service together. It owns the device value store,
// the current device registry, the MQTT link, the scenario engine and the services blocks use;
// it is the engine's environment; it turns MQTT input into device events, keeps the journal
// ring, and fans every noteworthy change out to the live-channel subscribers.
//
// Thread rule: every public method may be called from any thread. Three locks, never nested
// and never held while calling out: the registry lock (registry and raw configuration), the log
// lock (the journal ring), the subscriber lock (the live-event listeners, replaced whole on every
// change). MQTT handlers run on io threads and only store, broadcast and queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/scenario.h"

namespace dororiruvi {
class IoPool;
class ManualClock;
}
namespace dororiruvi::metrics {
class Writer;
}
namespace dororiruvi::config {
class Settings;
struct Config;
struct Location;
struct Mqtt;
enum class StoredPassword : std::uint8_t;
}  // namespace dororiruvi::config
namespace dororiruvi::store {
class ScenarioStore;
struct Position;
}  // namespace dororiruvi::store
namespace dororiruvi::state {
class ValueStore;
}
namespace dororiruvi::vars {
class VariableStore;
enum class Persist;
}
namespace dororiruvi::runs {
class Store;
}
namespace dororiruvi::engine {
class Engine;
class Env;
struct CompileError;
struct Services;
}  // namespace dororiruvi::engine

namespace dororiruvi::app {

// One subscriber's queue of live events, each already written as its JSON text
// {"type":...,"data":...}. Holds at most 128 events without a key; a push never waits and drops
// such an event when they are full.
//
// An event with a key (a device's property, a block a message passed) stands for the latest
// state of that key: a newer one takes the place of one still waiting, and a key is handed out
// at most once every kKeyInterval; what comes in between waits, replaced by each newer one,
// until its turn. So a flood of values reaches a reader as the latest value of each property,
// at most 20 a second each, and the last one always arrives. At most kMaxKeys keys wait at a
// time.
//
// Thread rule: mu_ guards everything; the notify callback runs with no lock held.
class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::size_t kMaxKeys = 16384;
  static constexpr std::chrono::milliseconds kKeyInterval{50};

  // False when the event is lost for this subscriber: the queue was full or closed.
  bool push(std::shared_ptr<const std::string> event, std::string_view key = {}, Clock::time_point now = Clock::now());
  // Takes everything that may go out at `now`, oldest first.
  std::vector<std::shared_ptr<const std::string>> drain(Clock::time_point now = Clock::now());
  // When a keyed event that is waiting for its turn may go out; nothing when none waits.
  std::optional<Clock::time_point> next_due() const;
  void close();
  bool closed() const;
  // Called when a push leaves something to take where there was nothing, or the first keyed
  // event to wait for its turn, and after close, so a reader can sleep until then; a reader
  // that drain leaves with nothing asks next_due() when to look again.
  void set_notify(std::function<void()> notify);

 private:
  struct KeyState {
    Clock::time_point taken{};                // when this key last went out
    std::size_t at = SIZE_MAX;                // its place in events_ while one waits there
    std::shared_ptr<const std::string> held;  // waiting for its turn
  };
  struct Entry {
    std::shared_ptr<const std::string> text;
    KeyState* key = nullptr;  // the record in keys_ (whose nodes never move) of a keyed event
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool idle() const { return events_.empty() && held_.empty(); }
  void forget_quiet_keys(Clock::time_point now);

  mutable std::mutex mu_;
  std::deque<Entry> events_;
  std::size_t plain_ = 0;  // events_ without a key
  std::unordered_map<std::string, KeyState, KeyHash, std::equal_to<>> keys_;
  std::vector<KeyState*> held_;  // the keys with an event held back
  Clock::time_point swept_{};
  bool closed_ = false;
  std::function<void()> notify_;
};

struct Subscription {
  std::shared_ptr<EventQueue> queue;
  std::function<void()> cancel;  // removes the queue from the hub and closes it; idempotent
};

class App {
 public:
  // Nothing is started. The io pool carries the MQTT link and every timer. Tests may hand in a
  // clock that the scenarios' timers and time readings follow instead of the system's; it must
  // outlive the hub.
  static std::unique_ptr<App> create(std::shared_ptr<config::Settings> settings, store::ScenarioStore& scenarios,
                                     std::string data_dir, IoPool& io, ManualClock* clock = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the MQTT link with the current broker settings, then applies the stored scenarios.
  void start();
  // Stops every runtime (their open runs end as stopped and the run history is written), then
  // the MQTT link, then every socket.
  void stop();

  // Hands every stored scenario to the engine, broadcasts "scenarios", returns the errors.
  std::vector<engine::CompileError> apply_scenarios();

  // The changes of the stored scenarios. Each one tells the change watchers that "scenarios"
  // changed as soon as the store took it, also when writing the file failed (the store keeps
  // the change in memory then), and only after a successful write applies every scenario.
  struct Saved {
    model::Scenario scenario;                  // as stored: id, name and updatedAt filled in
    std::vector<engine::CompileError> errors;  // of applying the whole set
  };
  Result<Saved> save_scenario(model::Scenario scenario);
  Result<void> remove_scenario(const std::string& id);
  // Replaces the stored scenarios with the list.
  Result<void> import_scenarios(int version, std::vector<model::Scenario> scenarios);
  // Moves blocks on the canvas; nothing is applied, since no scenario runs differently for it.
  // False when no scenario has that id.
  Result<bool> update_layout(const std::string& id, const std::vector<store::Position>& positions);
  // Hands a payload to a block of a running scenario; false when the scenario is not running.
  bool trigger(std::string_view scenario_id, std::string_view block_id, std::string payload);
  // ▶ on a trigger block: as if it had fired with the payload; the run is marked as started by
  // hand. Its id is in `run`. Another block id (or none) starts as trigger() does: NotTrigger.
  struct ByHand {
    enum class Status { Started, NotRunning, NotTrigger } status = Status::Started;
    std::uint64_t run = 0;
  };
  ByHand run_by_hand(std::string_view scenario_id, std::string_view block_id, std::string payload);

  // Saves the new broker settings (an empty password keeps the stored one only for the same
  // broker, config::Settings::update) and restarts the link; says what became of the password.
  Result<config::StoredPassword> reconnect(const config::Mqtt& mqtt);
  Result<void> update_location(const config::Location& location);
  Result<void> update_telegram(std::string token, std::vector<std::string> chats);
  // The shared variables as the API changes them. A new name beyond the bound is refused with
  // "слишком много переменных: не больше N"; scenarios watching the variable hear of a set on
  // the caller's thread. Removing an unknown name does nothing.
  Result<void> set_variable(std::string_view name, std::string value, vars::Persist persist);
  void remove_variable(std::string_view name);

  // A device command from the API: publish, then record the commanded value.
  Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value, bool retain);
  // JSON views for the HTTP API. The catalogue and the values, the large ones, are written
  // straight as text; their tree forms are read back from it.
  std::string catalog_text() const;
  std::string values_text() const;  // every stored device reading
  Json catalog_json() const;
  Json scenario_summaries_json() const;
  Json logs_json() const;     // null while the ring is empty
  Json status_json() const;   // the MQTT link's status
  Json values_json() const;   // every stored device reading
  std::optional<std::string> raw_config() const;

  Subscription subscribe();
  // Calls watcher with the type of every live event ("value", "log", ...) but "trace" as it
  // happens, on the thread that made it, without building the event itself: for caches that
  // only need to know that something changed (a message passing a block changes nothing). A change of the stored scenarios that no event announces (a
  // save whose file write failed) is reported as "scenarios" too. The watcher must be quick;
  // it is called with no lock held. The returned operation removes it; run after the hub is
  // gone, it does nothing, as does a subscription's cancel.
  std::function<void()> watch_changes(std::function<void(std::string_view type)> watcher);

  // The hub's figures in the Prometheus text format: device events, stored values, commands by
  // outcome with their round-trip times, scenario runs, errors and step-limit stops per
  // scenario, inbox depths, the MQTT link and the live-channel clients.
  void write_metrics(metrics::Writer& out) const;

  // Whether the service does its work. Blocking (up to `wait` for each event loop): not on an
  // io thread. The broker is reported but is no failure of the service: it reconnects.
  struct Health {
    bool ok = true;
    std::vector<std::string> reasons;  // why not, in Russian, one per failed check
    bool broker_connected = false;
  };
  Health health(std::chrono::milliseconds wait) const;
  // Starts a ticker that checks, every interval, that both event loops run a posted probe and
  // that every scenario with work moves on, and calls `alive` only when all of them do (the
  // systemd watchdog's ping). It also keeps the scenarios' verdict for health(). Once; stop()
  // ends it.
  void watch(std::chrono::milliseconds interval, std::function<void()> alive);

  config::Config settings_snapshot() const;
  // Read-only views: every change goes through the operations above, which keep the engine
  // and the live channel in step with them.
  const store::ScenarioStore& scenarios() const;
  const state::ValueStore& values() const;
  const vars::VariableStore& vars() const;
  // The run history of the scenarios (data folder, runs.json).
  const runs::Store& runs() const;
  const engine::Engine& engine() const;
  const engine::Services& services() const;
  // What the engine and blocks see of the hub.
  engine::Env& env();

 private:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dororiruvi::app
