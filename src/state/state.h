#pragma once
// Device values: the store of the last reported and the last commanded value of every device
// property, each with its readings (state/reading.h).
//
// Thread rule: every ValueStore operation may be called from any thread. values_ and commands_
// are guarded by mu_, subscribers_ by sub_mu_; callbacks run with no lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

class ValueStore {
 public:
  using Subscriber = std::function<void(const Event&)>;

  Event set(std::string_view device_id, std::string_view property, std::string_view raw);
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

 private:
  using Table = std::unordered_map<std::string, std::map<std::string, Value, std::less<>>, StringHash, std::equal_to<>>;
  static std::optional<Value> find(const Table& table, std::string_view device_id, std::string_view property);

  mutable std::shared_mutex mu_;
  Table values_;
  Table commands_;

  mutable std::shared_mutex sub_mu_;
  std::map<int, Subscriber> subscribers_;
  int next_key_ = 0;
};

}  // namespace dororiruvi::state
