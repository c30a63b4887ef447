#pragma once
// Device values: the store of the last reported and the last commanded value of every device
// property, each with its readings (state/reading.h).
//
// Thread rule: every ValueStore operation may be called from any thread. values_, commands_,
// listed_, unlisted_ and max_unlisted_ are guarded by mu_, subscribers_ by sub_mu_; callbacks
// run with no lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "state/reading.h"

namespace dororiruvi::state {

struct Value {
  std::string device_id;
  std::string property;
  std::string raw;  // exactly as received
  Reading reading;  // of raw
  SystemTime at{};
};

// A reading stamped with the current time.
Value parse(std::string_view device_id, std::string_view property, std::string_view raw);

struct Event {
  Value value;
  std::optional<Value> prev;
  bool changed = false;
  bool first = false;
};

Json to_json(const Value& v);
Json to_json(const Event& e);
// to_json of a value written straight into a text, byte for byte as json_text would.
void append_json(std::string& out, const Value& v);

// Devices the controller configuration does not list are still heard (the catalogue shows them
// apart), but a flood of made-up ids must not grow the store without end.
inline constexpr std::size_t kMaxUnlistedDevices = 10000;

class ValueStore {
 public:
  using Subscriber = std::function<void(const Event&)>;

  Event set(std::string_view device_id, std::string_view property, std::string_view raw);
  // set() for values that come from outside: a device the store does not hold yet is taken
  // only when the configuration lists it (set_listed) or while fewer than the bound of unlisted
  // devices are held. Otherwise nothing is stored and nothing returned.
  std::optional<Event> set_bounded(std::string_view device_id, std::string_view property, std::string_view raw);
  // The device ids of the configuration now in force. Devices held that it does not list count
  // against the bound from now on; those beyond it are forgotten (their reported values; the
  // commands stay). Returns how many were forgotten.
  std::size_t set_listed(std::span<const std::string_view> ids);
  // The bound of unlisted devices, kMaxUnlistedDevices unless a test shrinks it.
  void set_max_unlisted(std::size_t max);
  void publish(const Event& event) const;
  int subscribe(Subscriber fn);
  void unsubscribe(int key);

  // The last reported value, if the device ever reported the property.
  std::optional<Value> get(std::string_view device_id, std::string_view property) const;
  void set_command(std::string_view device_id, std::string_view property, std::string_view raw);
  // The reported value, or else the last commanded one.
  std::optional<Value> get_effective(std::string_view device_id, std::string_view property) const;
  std::vector<Value> snapshot() const;
  std::vector<std::string> seen_properties(std::string_view device_id) const;
  // The device's reported values as the catalogue lists them, written under one lock:
  // ,"seen":[property...],"values":{property: value...}; nothing when it reported none.
  void append_device_json(std::string& out, std::string_view device_id) const;
  // Every device that reported a value, each once, in no particular order.
  std::vector<std::string> device_ids() const;

 private:
  using Table = std::unordered_map<std::string, std::map<std::string, Value, std::less<>>, StringHash, std::equal_to<>>;
  using IdSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  static std::optional<Value> find(const Table& table, std::string_view device_id, std::string_view property);
  // Bounded: a device outside the configuration is not taken once max_unlisted_ of them are held.
  enum class Unlisted { Unbounded, Bounded };
  std::optional<Event> store(std::string_view device_id, std::string_view property, std::string_view raw,
                             Unlisted unlisted);

  mutable std::shared_mutex mu_;
  Table values_;
  Table commands_;
  IdSet listed_;
  IdSet unlisted_;  // the devices in values_ that listed_ lacks
  std::size_t max_unlisted_ = kMaxUnlistedDevices;

  mutable std::shared_mutex sub_mu_;
  std::map<int, Subscriber> subscribers_;
  int next_key_ = 0;
};

}  // namespace dororiruvi::state
