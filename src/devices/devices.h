#pragma once
// The device catalogue: the home-controller server's configuration document turned into an
// immutable Registry of controllers and devices, each device enriched from the built-in table
// of device groups (what the editor shows and which properties blocks may read or write).
//
// Thread rule: nothing here is mutable after construction. The group table is built on first
// use (thread-safe static) and only read afterwards; a Registry never changes once parse()
// returns, so any number of threads share one through std::shared_ptr<const Registry>, and a
// reader may keep an old registry after the hub has swapped in a new one.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace dororiruvi::devices {

enum class PropKind { Bool, Number, Enum };

// "bool", "number" or "enum".
std::string_view prop_kind_name(PropKind kind);

struct PropSpec {
  std::string name;  // as used in the device topics: State, Brightness, ...
  std::string title;
  PropKind kind = PropKind::Bool;
  std::vector<std::string> values;  // the allowed words of an enum property
  std::string unit;
  std::optional<double> min;
  std::optional<double> max;
  bool writable = false;
  bool readable = false;
};

struct GroupSpec {
  std::string key;  // the device-list key in the configuration document, e.g. RelayDeviceList
  std::string slug;
  std::string title;
  std::string icon;
  std::string accent;  // "#rrggbb"
  std::vector<PropSpec> props;  // empty for the groups the service does not drive
  bool supported = false;
};

struct Controller {
  std::string id;
  std::string name;
  std::string description;
  std::string group_key;  // the controller-list key it was found under
  int device_count = 0;   // devices registered from this controller (duplicates not counted)
};

struct Device {
  std::string id;
  std::string name;
  std::string description;
  std::string group_key;
  std::string slug;
  std::string group_title;
  std::string icon;
  std::string accent;
  bool supported = false;
  std::string controller_id;    // empty for devices listed at the top level
  std::string controller_name;
  std::optional<double> port;
  std::vector<PropSpec> props;
};

using DevicePtr = std::shared_ptr<const Device>;

class Registry {
 public:
  const std::vector<Controller>& controllers() const { return controllers_; }
  // Sorted by controller id, then group key, then device id.
  const std::vector<DevicePtr>& devices() const { return devices_; }
  // 40 lower-case hex digits of the SHA-1 of the document's bytes; empty for empty_registry().
  const std::string& hash() const { return hash_; }
  const std::string& version() const { return version_; }
  const std::string& client_uid() const { return client_uid_; }
  const std::string& time_stamp() const { return time_stamp_; }

  // The device with this id, or null when the registry has none.
  DevicePtr get(std::string_view id) const;

  // append_json_open of devices()[i], written once for all devices at the first call: the
  // catalogue repeats these texts on every value change, and a large home has thousands.
  std::string_view json_open(std::size_t i) const;

  // Device and controller objects the document held beyond kMaxDevices and kMaxControllers,
  // which were not read.
  std::size_t skipped_devices() const { return skipped_; }
  std::size_t skipped_controllers() const { return skipped_controllers_; }

 private:
  friend Result<std::shared_ptr<const Registry>> parse(std::string_view bytes);
  friend std::shared_ptr<const Registry> empty_registry();

  Registry() = default;

  std::vector<Controller> controllers_;
  std::vector<DevicePtr> devices_;
  std::unordered_map<std::string, DevicePtr, StringHash, std::equal_to<>> index_;
  std::string hash_;
  std::string version_;
  std::string client_uid_;
  std::string time_stamp_;
  std::size_t skipped_ = 0;
  std::size_t skipped_controllers_ = 0;
  mutable std::once_flag open_once_;
  mutable std::string open_texts_;          // every device's text, one after another
  mutable std::vector<std::size_t> open_ends_;  // where each ends in open_texts_
};

// A home holds hundreds of devices; the bounds keep a hostile or runaway document (the broker
// lets through up to the MQTT client's packet limit) from costing more than a few MB.
inline constexpr std::size_t kMaxDevices = 10000;
inline constexpr std::size_t kMaxControllers = 10000;

// Builds a registry from the configuration document. Only a payload that is not a JSON object
// fails ("разбор конфигурации: ..."); malformed lists, controllers without an id, devices
// without a string id and repeated device ids are skipped silently. Device objects after the
// first kMaxDevices in the document (controllers after kMaxControllers, with their devices)
// are not read; the registry counts them (skipped_devices) for the caller to report. The
// document is never held as a whole tree, only the members read.
Result<std::shared_ptr<const Registry>> parse(std::string_view bytes);

// No controllers, no devices, empty hash: what the service runs with before any document.
std::shared_ptr<const Registry> empty_registry();

// The 23 built-in groups in catalogue order.
std::span<const GroupSpec> groups();

// The built-in group with this list key, or null when the key is not in the table.
const GroupSpec* group_by_key(std::string_view key);

// The group slug guessed from a device id of an unlisted group: the part before the last "_"
// when that "_" is not the first character ("relay_12" -> "relay"), else the whole id.
std::string slug_from_id(std::string_view id);

// Object keys in field order; optional members are left out when empty or absent, empty
// property and record lists are written as null.
Json to_json(const PropSpec& prop);
Json to_json(const GroupSpec& group);
Json to_json(const Controller& controller);
Json to_json(const Device& device);
Json to_json(const Registry& registry);

// The same objects written straight into a text, for catalogues too large to build as a tree:
// exactly the bytes json_text gives for to_json of the record.
void append_json(std::string& out, const PropSpec& prop);
void append_json(std::string& out, const GroupSpec& group);
void append_json(std::string& out, const Controller& controller);
void append_json(std::string& out, const Device& device);
void append_json(std::string& out, const Registry& registry);
// A device's object without its closing brace, for views that add members of their own.
void append_json_open(std::string& out, const Device& device);

}  // namespace dororiruvi::devices
