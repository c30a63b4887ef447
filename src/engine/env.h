#pragma once
// What the engine and every block see of the rest of the service: the environment (implemented
// by the hub), the services record of shared helpers, and the records that cross that boundary.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "state/state.h"

namespace boost::asio {
class io_context;
}
namespace dororiruvi {
class WorkPool;
}
namespace dororiruvi::netio {
class Manager;
}  // namespace dororiruvi::netio
namespace dororiruvi::fetch {
class HttpClient;
}  // namespace dororiruvi::fetch
namespace dororiruvi::notify {
class Telegram;
}
namespace dororiruvi::sun {
class Online;
}
namespace dororiruvi::geo {
class Resolver;
}
namespace dororiruvi::vars {
class VariableStore;
}
namespace dororiruvi::runs {
class Store;
}

namespace dororiruvi::engine {

// One report of a device value.
struct DeviceEvent : state::Event {
  bool retained = false;  // a stored value replayed by the broker, not a fresh change

  // "device/property": the key trigger blocks watch.
  std::string key() const;
};

std::string device_key(std::string_view device_id, std::string_view property);

struct DeviceRef {
  std::string id;
  std::string slug;
  std::string name;
};

struct Place {
  std::string name;
  double lat = 0;
  double lon = 0;
};
Json to_json(const Place& l);

struct TelegramDefaults {
  std::string token;
  std::vector<std::string> chats;
};

using dororiruvi::LogLevel;
using dororiruvi::level_text;

struct LogEntry {
  std::string scenario_id;    // left out when empty
  std::string scenario_name;  // left out when empty
  std::string node_id;        // left out when empty
  std::string node_name;      // left out when empty
  LogLevel level = LogLevel::Info;
  std::string text;
  std::int64_t at = 0;  // Unix milliseconds; 0 is stamped by the environment
};
Json to_json(const LogEntry& e);

enum class TraceKind { Node, Wire };

struct TraceEvent {
  std::string scenario_id;
  std::string node_id;  // left out when empty
  std::string wire_id;  // left out when empty
  std::string payload;  // left out when empty
  TraceKind kind = TraceKind::Node;
  std::int64_t at = 0;
};
Json to_json(const TraceEvent& e);

// A scenario that did not compile.
struct CompileError {
  std::string scenario_id;
  std::string message;
};
Json to_json(const CompileError& e);

// Handler of an MQTT subscription: topic, payload, retained flag. Runs on an io thread.
using MqttHandler = std::function<void(std::string_view topic, std::string_view payload, bool retained)>;
// Ends a subscription.

// Made once by the hub; the same record for the life of the process. A member left empty means
// the service is not available, and the blocks that need it say so when they run.
struct Services {
  std::shared_ptr<netio::Manager> net;
  std::shared_ptr<notify::Telegram> telegram;
  std::shared_ptr<sun::Online> sun;
  std::shared_ptr<geo::Resolver> geo;
  std::shared_ptr<fetch::HttpClient> http;  // overall time-out 30 seconds
  std::shared_ptr<vars::VariableStore> vars;
  // The run history the runtimes record into; nothing is recorded when it is empty.
  std::shared_ptr<runs::Store> runs;
  std::function<Place()> location;                        // read from the settings at each call
  std::function<TelegramDefaults()> telegram_defaults;    // read from the settings at each call
  std::function<Result<CancelFn>(std::string_view filter, MqttHandler handler)> mqtt_subscribe;
  std::function<std::vector<DeviceRef>()> devices;        // the current catalogue, in its order
  // On the steady clock: a change of the system time must not move the service's age.
  SteadyTime started_at{};

  // The shared event loop: every runtime timer runs on it. Owned by the hub, outlives the engine.
  boost::asio::io_context* io = nullptr;
  // Blocking threads for background tasks of blocks (Runtime::go and after_func callables).
  // Owned by the hub, outlives the engine. When empty each task gets a thread of its own.
  WorkPool* work = nullptr;
  // Tests only: the clock that runtime timers and time readings follow instead of the system's.
  ManualClock* clock = nullptr;
};

// Implemented by the hub. Every operation may be called from any thread.
class Env {
 public:
  virtual ~Env() = default;
  // The catalogue name of a device; the id itself when the device is unknown.
  virtual std::string device_name(std::string_view device_id) const = 0;
  // A zero `at` is stamped with the current time.
  virtual void log(LogEntry entry) = 0;
  // A device command; on success also recorded as the device's last commanded value.
  virtual Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value,
                               bool retain) = 0;
  virtual Result<void> publish_raw(std::string_view topic, std::string_view payload, bool retain) = 0;
  // The same command without waiting: `done` runs exactly once, on any thread, with what publish
  // would have returned. This form runs publish and then `done` on the caller's thread.
  virtual void publish_async(std::string_view device_id, std::string_view property, std::string_view value,
                             bool retain, std::function<void(Result<void>)> done) {
    done(publish(device_id, property, value, retain));
  }
  virtual const Services& services() const = 0;
  virtual state::ValueStore& state() = 0;
  virtual void trace(TraceEvent event) = 0;
  // Whether trace() has anyone to tell: when nobody watches, the runtime builds no trace events.
  virtual bool tracing() const { return true; }
};

}  // namespace dororiruvi::engine
