#include "state/state.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dororiruvi::state {
namespace {

// Strict decimal syntax: optional sign, digits with an optional point, optional exponent;
// also the words Inf/Infinity/NaN that a float parser accepts.
std::optional<double> parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string lower = to_lower_ascii(body);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  const char* end = body.data() + body.size();
  const auto r = std::from_chars(body.data(), end, v, std::chars_format::general);
  if (r.ptr != end || r.ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

Reading read_text(std::string_view raw) {
  Reading r;
  const std::string_view t = trim_space(raw);
  const std::string w = to_lower_ascii(t);
  if (w == "1" || w == "on" || w == "true") {
    r.boolean = true;
    r.has_bool = true;
  } else if (w == "0" || w == "off" || w == "false") {
    r.boolean = false;
    r.has_bool = true;
  }
  std::string dotted(t);
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  if (const auto n = parse_float(dotted)) {
    r.num = *n;
    r.has_num = true;
    if (!r.has_bool) {
      r.boolean = r.num != 0;
      r.has_bool = true;
    }
  }
  return r;
}

Value parse(std::string_view device_id, std::string_view property, std::string_view raw) {
  const Reading r = read_text(raw);
  Value v;
  v.device_id = device_id;
  v.property = property;
  v.raw = raw;
  v.num = r.num;
  v.has_num = r.has_num;
  v.boolean = r.boolean;
  v.has_bool = r.has_bool;
  v.at = std::chrono::system_clock::now();
  return v;
}

namespace {
void put_value(Json& j, const Value& v) {
  j["deviceId"] = v.device_id;
  j["property"] = v.property;
  j["raw"] = v.raw;
  if (v.num != 0) j["num"] = json_number(v.num);
  j["hasNum"] = v.has_num;
  if (v.boolean) j["bool"] = true;
  j["hasBool"] = v.has_bool;
  j["at"] = rfc3339_local(v.at);
}
}  // namespace

Json to_json(const Value& v) {
  Json j = Json::object();
  put_value(j, v);
  return j;
}

Json to_json(const Event& e) {
  Json j = Json::object();
  put_value(j, e.value);
  if (e.prev) j["prev"] = to_json(*e.prev);
  j["changed"] = e.changed;
  j["first"] = e.first;
  return j;
}

Event Store::set(std::string_view device_id, std::string_view property, std::string_view raw) {
  Event ev;
  ev.value = parse(device_id, property, raw);
  {
    std::unique_lock lock(mu_);
    auto dev = values_.find(device_id);
    if (dev == values_.end()) dev = values_.emplace(std::string(device_id), std::map<std::string, Value, std::less<>>{}).first;
    auto prop = dev->second.find(property);
    if (prop == dev->second.end()) {
      dev->second.emplace(std::string(property), ev.value);
    } else {
      ev.prev = std::move(prop->second);
      prop->second = ev.value;
    }
  }
  ev.first = !ev.prev;
  ev.changed = !ev.prev || ev.prev->raw != ev.value.raw;
  return ev;
}

void Store::publish(const Event& event) const {
  std::vector<Subscriber> list;
  {
    std::shared_lock lock(sub_mu_);
    list.reserve(subscribers_.size());
    for (const auto& [key, fn] : subscribers_) list.push_back(fn);
  }
  for (const auto& fn : list) fn(event);
}

int Store::subscribe(Subscriber fn) {
  std::unique_lock lock(sub_mu_);
  const int key = next_key_++;
  subscribers_.emplace(key, std::move(fn));
  return key;
}

void Store::unsubscribe(int key) {
  std::unique_lock lock(sub_mu_);
  subscribers_.erase(key);
}

std::optional<Value> Store::find(const Table& table, std::string_view device_id, std::string_view property) {
  const auto dev = table.find(device_id);
  if (dev == table.end()) return std::nullopt;
  const auto prop = dev->second.find(property);
  if (prop == dev->second.end()) return std::nullopt;
  return prop->second;
}

std::optional<Value> Store::get(std::string_view device_id, std::string_view property) const {
  std::shared_lock lock(mu_);
  return find(values_, device_id, property);
}

void Store::set_command(std::string_view device_id, std::string_view property, std::string_view raw) {
  Value v = parse(device_id, property, raw);
  std::unique_lock lock(mu_);
  commands_[std::string(device_id)].insert_or_assign(std::string(property), std::move(v));
}

std::optional<Value> Store::get_effective(std::string_view device_id, std::string_view property) const {
  std::shared_lock lock(mu_);
  if (auto v = find(values_, device_id, property)) return v;
  return find(commands_, device_id, property);
}

std::vector<Value> Store::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Value> out;
  for (const auto& [dev, props] : values_) {
    for (const auto& [name, v] : props) out.push_back(v);
  }
  return out;
}

std::vector<std::string> Store::seen_properties(std::string_view device_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const auto dev = values_.find(device_id);
  if (dev == values_.end()) return out;
  for (const auto& [name, v] : dev->second) out.push_back(name);
  return out;
}

}  // namespace dororiruvi::state
