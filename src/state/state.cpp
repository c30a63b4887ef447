/*
 * Keeps the last reported text of device properties with its readings, beside the last commanded
 * one, and turns values and events into JSON. A report is parsed, stored and returned as an event
 * holding the previous value; storing calls no subscriber, so the caller passes the event to
 * publish. One mutex guards the values, the commands and the device lists, another the
 * subscribers. Devices outside the list given to set_listed are counted against a limit, which
 * set_bounded respects and set does not.
 */
#include "state/state.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dororiruvi::state {

// The time is when the text was parsed here, not a time the device sent.
Value parse(std::string_view device_id, std::string_view property, std::string_view raw) {
  Value v;
  v.device_id = device_id;
  v.property = property;
  v.raw = raw;
  v.reading = read_text(raw);
  v.at = std::chrono::system_clock::now();
  return v;
}

namespace {
void put_value(Json& j, const Value& v) {
  j["deviceId"] = v.device_id;
  j["property"] = v.property;
  j["raw"] = v.raw;
  // Zero and false are left out; hasNum and hasBool tell them from a text without that reading.
  const Reading& r = v.reading;
  // A reported "0" gives hasNum true and no num, while "abc" gives hasNum false and no num.
  if (r.number && *r.number != 0) j["num"] = json_number(*r.number);
  j["hasNum"] = r.number.has_value();
  if (r.truth == true) j["bool"] = true;
  j["hasBool"] = r.truth.has_value();
  j["at"] = rfc3339_local(v.at);
}
}  // namespace

Json to_json(const Value& v) {
  Json j = Json::object();
  put_value(j, v);
  return j;
}

// Writes the fields of put_value straight into the text, without building a Json. The two must
// stay in step, including which fields are left out, or readers would see two shapes of one value.
void append_json(std::string& out, const Value& v) {
  out += "{\"deviceId\":";
  json_append_string(out, v.device_id);
  out += ",\"property\":";
  json_append_string(out, v.property);
  out += ",\"raw\":";
  json_append_string(out, v.raw);
  const Reading& r = v.reading;
  if (r.number && *r.number != 0) {
    out += ",\"num\":";
    json_append_number(out, *r.number);
  }
  out += ",\"hasNum\":";
  json_append_bool(out, r.number.has_value());
  if (r.truth == true) out += ",\"bool\":true";
  out += ",\"hasBool\":";
  json_append_bool(out, r.truth.has_value());
  out += ",\"at\":";
  json_append_string(out, rfc3339_local(v.at));
  out.push_back('}');
}

Json to_json(const Event& e) {
  Json j = Json::object();
  put_value(j, e.value);
  // On a first report there is no prev key at all, rather than a null.
  if (e.prev) j["prev"] = to_json(*e.prev);
  j["changed"] = e.changed;
  j["first"] = e.first;
  return j;
}

Event ValueStore::set(std::string_view device_id, std::string_view property, std::string_view raw) {
  // Dereferencing is sound because store returns nothing only in Bounded mode.
  return *store(device_id, property, raw, Unlisted::Unbounded);
}

std::optional<Event> ValueStore::set_bounded(std::string_view device_id, std::string_view property,
                                             std::string_view raw) {
  return store(device_id, property, raw, Unlisted::Bounded);
}

std::optional<Event> ValueStore::store(std::string_view device_id, std::string_view property, std::string_view raw,
                                       Unlisted unlisted) {
  Event ev;
  // Parsed before the lock is taken, so that readers don't wait for it.
  ev.value = parse(device_id, property, raw);
  {
    std::unique_lock lock(mu_);
    auto dev = values_.find(device_id);
    if (dev == values_.end()) {
      if (!listed_.contains(device_id)) {
        // Only a device with no stored value can be refused; one already held may still gain
        // properties. With a limit of 2 and two unlisted devices held, a third is turned away here
        // and nothing is changed, whereas set would store it and raise the count to 3.
        if (unlisted == Unlisted::Bounded && unlisted_.size() >= max_unlisted_) return std::nullopt;
        unlisted_.emplace(device_id);
      }
      dev = values_.emplace(std::string(device_id), std::map<std::string, Value, std::less<>>{}).first;
    }
    auto prop = dev->second.find(property);
    if (prop == dev->second.end()) {
      dev->second.emplace(std::string(property), ev.value);
    } else {
      // The old value must be moved into the event before the entry is overwritten.
      ev.prev = std::move(prop->second);
      prop->second = ev.value;
    }
  }
  ev.first = !ev.prev;
  // Compares the texts, not the readings: "1" followed by "on" counts as changed though both are
  // true. A first report is also a change.
  ev.changed = !ev.prev || ev.prev->raw != ev.value.raw;
  return ev;
}

// Replaces the list and recounts the unlisted devices from the values held, returning how many
// were dropped. A device that leaves the list keeps its values while there is room: with a limit
// of 2 and three unlisted devices held, two stay and one is erased with all its properties.
std::size_t ValueStore::set_listed(std::span<const std::string_view> ids) {
  IdSet listed;
  listed.reserve(ids.size());
  for (std::string_view id : ids) listed.emplace(id);
  std::unique_lock lock(mu_);
  listed_ = std::move(listed);
  unlisted_.clear();
  std::size_t forgotten = 0;
  for (auto it = values_.begin(); it != values_.end();) {
    if (listed_.contains(it->first)) {
      ++it;
    } else if (unlisted_.size() < max_unlisted_) {
      unlisted_.insert(it->first);
      ++it;
    } else {
      // erase returns the next entry, so the loop must not advance the iterator again.
      it = values_.erase(it);
      ++forgotten;
    }
  }
  return forgotten;
}

// Lowering the limit drops nothing by itself; the surplus goes at the next set_listed.
void ValueStore::set_max_unlisted(std::size_t max) {
  std::unique_lock lock(mu_);
  max_unlisted_ = max;
}

void ValueStore::publish(const Event& event) const {
  std::vector<Subscriber> list;
  {
    std::shared_lock lock(sub_mu_);
    list.reserve(subscribers_.size());
    // The callbacks are copied so that they run with no lock held and may themselves subscribe or
    // unsubscribe. One removed after the copy can therefore still get this event.
    for (const auto& [key, fn] : subscribers_) list.push_back(fn);
  }
  for (const auto& fn : list) fn(event);
}

int ValueStore::subscribe(Subscriber fn) {
  std::unique_lock lock(sub_mu_);
  const int key = next_key_++;
  subscribers_.emplace(key, std::move(fn));
  return key;
}

void ValueStore::unsubscribe(int key) {
  std::unique_lock lock(sub_mu_);
  subscribers_.erase(key);
}

// Takes no lock itself: the caller must hold mu_, as the table is one of the maps it guards. The
// value is returned as a copy, usable after the lock is released.
std::optional<Value> ValueStore::find(const Table& table, std::string_view device_id, std::string_view property) {
  const auto dev = table.find(device_id);
  if (dev == table.end()) return std::nullopt;
  const auto prop = dev->second.find(property);
  if (prop == dev->second.end()) return std::nullopt;
  return prop->second;
}

std::optional<Value> ValueStore::get(std::string_view device_id, std::string_view property) const {
  std::shared_lock lock(mu_);
  return find(values_, device_id, property);
}

// Commands live in a table of their own and make no event, so they never affect the prev or first
// of a later report.
void ValueStore::set_command(std::string_view device_id, std::string_view property, std::string_view raw) {
  const Reading reading = read_text(raw);
  const SystemTime at = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  auto dev = commands_.find(device_id);
  if (dev == commands_.end()) {
    dev = commands_.emplace(std::string(device_id), std::map<std::string, Value, std::less<>>{}).first;
  }
  // A device is commanded again and again: its entry is written over in place.
  if (const auto prop = dev->second.find(property); prop != dev->second.end()) {
    prop->second.raw.assign(raw);
    prop->second.reading = reading;
    prop->second.at = at;
    return;
  }
  dev->second.emplace(std::string(property),
                      Value{std::string(device_id), std::string(property), std::string(raw), reading, at});
}

std::optional<Value> ValueStore::get_effective(std::string_view device_id, std::string_view property) const {
  std::shared_lock lock(mu_);
  // A reported value wins even over a newer command; the command only fills in until the device
  // has reported that property. Both lookups share one lock, so no report can slip in between
  // them.
  if (auto v = find(values_, device_id, property)) return v;
  return find(commands_, device_id, property);
}

std::vector<Value> ValueStore::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Value> out;
  for (const auto& [dev, props] : values_) {
    for (const auto& [name, v] : props) out.push_back(v);
  }
  return out;
}

std::vector<std::string> ValueStore::seen_properties(std::string_view device_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const auto dev = values_.find(device_id);
  if (dev == values_.end()) return out;
  for (const auto& [name, v] : dev->second) out.push_back(name);
  return out;
}

// Appends to a JSON object the caller has open: it starts with a comma, so a member must already
// stand before it, and the closing brace of that object is left to the caller. A device without
// values adds nothing.
void ValueStore::append_device_json(std::string& out, std::string_view device_id) const {
  std::shared_lock lock(mu_);
  const auto dev = values_.find(device_id);
  if (dev == values_.end() || dev->second.empty()) return;
  out += ",\"seen\":[";
  bool first = true;
  for (const auto& [name, v] : dev->second) {
    if (!first) out.push_back(',');
    first = false;
    json_append_string(out, name);
  }
  out += "],\"values\":{";
  first = true;
  for (const auto& [name, v] : dev->second) {
    if (!first) out.push_back(',');
    first = false;
    json_append_key(out, name);
    append_json(out, v);
  }
  out.push_back('}');
}

std::vector<std::string> ValueStore::device_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [dev, props] : values_) out.push_back(dev);
  return out;
}

}  // namespace dororiruvi::state
