// From the configuration document to a Registry, and the JSON forms of the catalogue records.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "devices/devices.h"

namespace dororiruvi::devices {
namespace {

// Processed in this order, so that controllers of the main kind come first when ids tie.
constexpr std::array<std::string_view, 6> kControllerListKeys = {
    "ZidodAzoControllerList", "XControllerList",   "DimmerControllerList",
    "SensorDS8ControllerList", "PWMControllerList", "WirelessList"};

bool is_controller_key(std::string_view key) {
  return std::find(kControllerListKeys.begin(), kControllerListKeys.end(), key) !=
         kControllerListKeys.end();
}

bool is_device_list_key(std::string_view key) {
  return key.ends_with("DeviceList") || key == "DependencyList";
}

std::string string_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A list of objects in the sense the server means it: null stands for an empty list and a
// null element for an empty object; any other shape makes the whole list unusable.
bool is_object_list(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(),
                     [](const Json& e) { return e.is_object() || e.is_null(); });
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The JSON reader refuses broken UTF-8 outright; one stray byte in a device name must not
// cost the whole configuration, so such bytes become U+FFFD before parsing (the hash is
// still taken over the bytes as received).
std::string replace_broken_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) len = 3;
    else if (c >= 0xf0 && c <= 0xf4) len = 4;
    if (len > 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

PropSpec fallback_prop() {
  PropSpec p;
  p.name = "State";
  p.title = "Состояние";
  p.kind = PropKind::Bool;
  p.writable = true;
  p.readable = true;
  return p;
}

struct Builder {
  std::vector<Controller> controllers;
  std::vector<std::shared_ptr<Device>> devices;
  std::unordered_set<std::string_view> seen;  // views into the devices' own ids

  // Returns how many devices were registered.
  int append_devices(std::string_view list_key, Json& list, const std::string& controller_id,
                     const std::string& controller_name) {
    if (!is_object_list(list) || list.is_null()) return 0;
    const GroupSpec* group = group_by_key(list_key);
    int added = 0;
    for (Json& object : list) {
      if (!object.is_object()) continue;
      const auto id_it = object.find("Id");
      if (id_it == object.end() || !id_it->is_string()) continue;
      std::string id = id_it->get<std::string>();
      if (id.empty() || seen.contains(id)) continue;

      auto d = std::make_shared<Device>();
      d->id = std::move(id);
      d->name = string_field(object, "Name");
      d->description = string_field(object, "Description");
      d->group_key = std::string(list_key);
      d->controller_id = controller_id;
      d->controller_name = controller_name;
      if (const auto port = object.find("Port"); port != object.end() && port->is_number()) {
        d->port = port->get<double>();
      }
      if (group != nullptr) {
        d->slug = group->slug;
        d->group_title = group->title;
        d->icon = group->icon;
        d->accent = group->accent;
        d->supported = group->supported;
        d->props = group->props;
      } else {
        d->slug = slug_from_id(d->id);
        d->group_title = std::string(list_key);
        d->icon = "▪";
        d->accent = "#94a3b8";
        d->supported = false;
        d->props = {fallback_prop()};
      }
      if (d->name.empty()) d->name = d->id;
      d->raw = std::make_shared<const Json>(std::move(object));
      seen.insert(d->id);
      devices.push_back(std::move(d));
      ++added;
    }
    return added;
  }
};

Json props_json(const std::vector<PropSpec>& props) {
  if (props.empty()) return nullptr;
  Json list = Json::array();
  for (const PropSpec& p : props) list.push_back(to_json(p));
  return list;
}

}  // namespace

std::string_view prop_kind_name(PropKind kind) {
  switch (kind) {
    case PropKind::Bool: return "bool";
    case PropKind::Number: return "number";
    case PropKind::Enum: return "enum";
  }
  return "bool";
}

std::string slug_from_id(std::string_view id) {
  const auto pos = id.rfind('_');
  if (pos == std::string_view::npos || pos == 0) return std::string(id);
  return std::string(id.substr(0, pos));
}

DevicePtr Registry::get(std::string_view id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const Registry>> parse(std::string_view bytes) {
  auto decoded = is_valid_utf8(bytes) ? parse_json(bytes) : parse_json(replace_broken_utf8(bytes));
  if (!decoded) return fail(wrap("разбор конфигурации", decoded.error()));
  Json& doc = *decoded;
  if (!doc.is_object()) {
    return fail(textf("разбор конфигурации: ожидался объект JSON, получено: %s",
                      json_type_name(doc)),
                ErrorKind::Invalid);
  }

  std::shared_ptr<Registry> reg(new Registry);
  reg->hash_ = sha1_hex(bytes);
  reg->version_ = string_field(doc, "Version");
  reg->client_uid_ = string_field(doc, "ClientUid");
  reg->time_stamp_ = string_field(doc, "TimeStamp");

  Builder b;
  for (std::string_view list_key : kControllerListKeys) {
    const auto list = doc.find(list_key);
    if (list == doc.end() || !is_object_list(*list) || list->is_null()) continue;
    for (Json& object : *list) {
      if (!object.is_object()) continue;
      Controller c;
      c.id = string_field(object, "Id");
      if (c.id.empty()) continue;
      c.name = string_field(object, "Name");
      c.description = string_field(object, "Description");
      c.group_key = std::string(list_key);
      for (auto& [key, value] : object.items()) {
        if (is_device_list_key(key)) c.device_count += b.append_devices(key, value, c.id, c.name);
      }
      b.controllers.push_back(std::move(c));
    }
  }
  const std::string no_controller;
  for (auto& [key, value] : doc.items()) {
    if (is_device_list_key(key) && !is_controller_key(key)) {
      b.append_devices(key, value, no_controller, no_controller);
    }
  }

  std::stable_sort(b.devices.begin(), b.devices.end(), [](const auto& x, const auto& y) {
    if (x->controller_id != y->controller_id) return x->controller_id < y->controller_id;
    if (x->group_key != y->group_key) return x->group_key < y->group_key;
    return x->id < y->id;
  });
  std::stable_sort(b.controllers.begin(), b.controllers.end(),
                   [](const Controller& x, const Controller& y) { return x.id < y.id; });

  reg->controllers_ = std::move(b.controllers);
  reg->devices_.reserve(b.devices.size());
  reg->index_.reserve(b.devices.size());
  for (auto& d : b.devices) {
    reg->index_.emplace(d->id, d);
    reg->devices_.push_back(std::move(d));
  }
  return std::shared_ptr<const Registry>(std::move(reg));
}

std::shared_ptr<const Registry> empty_registry() {
  static const std::shared_ptr<const Registry> empty(new Registry);
  return empty;
}

Json to_json(const PropSpec& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["title"] = p.title;
  j["kind"] = prop_kind_name(p.kind);
  if (!p.values.empty()) j["values"] = p.values;
  if (!p.unit.empty()) j["unit"] = p.unit;
  if (p.min) j["min"] = json_number(*p.min);
  if (p.max) j["max"] = json_number(*p.max);
  j["writable"] = p.writable;
  j["readable"] = p.readable;
  return j;
}

Json to_json(const GroupSpec& g) {
  Json j = Json::object();
  j["key"] = g.key;
  j["slug"] = g.slug;
  j["title"] = g.title;
  j["icon"] = g.icon;
  j["accent"] = g.accent;
  j["props"] = props_json(g.props);
  j["supported"] = g.supported;
  return j;
}

Json to_json(const Controller& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  if (!c.description.empty()) j["description"] = c.description;
  j["groupKey"] = c.group_key;
  j["deviceCount"] = c.device_count;
  return j;
}

Json to_json(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  if (!d.description.empty()) j["description"] = d.description;
  j["groupKey"] = d.group_key;
  j["slug"] = d.slug;
  j["groupTitle"] = d.group_title;
  j["icon"] = d.icon;
  j["accent"] = d.accent;
  j["supported"] = d.supported;
  j["controllerId"] = d.controller_id;
  j["controllerName"] = d.controller_name;
  if (d.port) j["port"] = json_number(*d.port);
  j["props"] = props_json(d.props);
  return j;
}

Json to_json(const Registry& r) {
  Json j = Json::object();
  if (r.controllers().empty()) {
    j["controllers"] = nullptr;
  } else {
    Json list = Json::array();
    for (const Controller& c : r.controllers()) list.push_back(to_json(c));
    j["controllers"] = std::move(list);
  }
  if (r.devices().empty()) {
    j["devices"] = nullptr;
  } else {
    Json list = Json::array();
    for (const DevicePtr& d : r.devices()) list.push_back(to_json(*d));
    j["devices"] = std::move(list);
  }
  j["hash"] = r.hash();
  if (!r.version().empty()) j["version"] = r.version();
  if (!r.client_uid().empty()) j["clientUid"] = r.client_uid();
  if (!r.time_stamp().empty()) j["timeStamp"] = r.time_stamp();
  return j;
}

}  // namespace dororiruvi::devices
