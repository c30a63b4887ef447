// From the configuration document to a Registry, and the JSON forms of the catalogue records.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// The suffix alone decides, so a device list kind that no group describes is still read and later
// registered through the fallback branch of Builder::append_devices.
bool is_device_list_key(std::string_view key) {
  return key.ends_with("DeviceList") || key == "DependencyList";
}

// SHA-1 gives 20 bytes, so the result is 40 lower-case hex digits, high half of each byte first:
// 0xa7 becomes "a7".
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
  // Each replaced byte grows the text by two, so the 16 spare bytes cover eight replacements
  // before the string has to reallocate.
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The lead byte only proposes a length; is_valid_utf8 then judges the whole sequence.
    // Continuation bytes, 0xc0, 0xc1 and anything above 0xf4 cannot start a character and keep
    // length 0.
    if (c < 0x80) len = 1;
    else if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) len = 3;
    else if (c >= 0xf0 && c <= 0xf4) len = 4;
    if (len > 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is given up per replacement, so good text right behind a broken sequence
      // survives. E2 82 41 gives U+FFFD for E2, which lacks its third byte, U+FFFD for the lone
      // 82, and then a plain "A".
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

// The single property given to devices whose list key has no GroupSpec: a boolean that can be read
// and written.
PropSpec fallback_prop() {
  PropSpec p;
  p.name = "State";
  p.title = "Состояние";
  p.kind = PropKind::Bool;
  p.writable = true;
  p.readable = true;
  return p;
}

// ---- reading the document ---------------------------------------------------------------------
// The document is read as a stream of events, keeping only the members the registry uses: a
// hostile or runaway document costs its own bytes and the capped records, never a whole tree.
// Where a key repeats, its last value counts, in the place of its first (as a document tree
// would have it); a list with an element that is neither an object nor null is unusable whole.

struct DeviceEntry {
  std::string id;
  std::string name;
  std::string description;
  std::optional<double> port;
  // True only when the last Id seen was a JSON string; end() drops the device otherwise, and also
  // when that string is empty.
  bool id_is_text = false;
};

using DeviceLists = std::vector<std::pair<std::string, std::vector<DeviceEntry>>>;

struct ControllerEntry {
  std::string id;
  std::string name;
  std::string description;
  DeviceLists lists;  // every device list of the controller, in key order
};

// Searches linearly and overwrites in place, which keeps the order of first appearance. That order
// matters later, because append_devices lets the first list that names an id keep the device.
template <typename T>
void put_list(std::vector<std::pair<std::string, T>>& lists, std::string key, T list) {
  for (auto& [k, v] : lists) {
    if (k == key) {
      v = std::move(list);
      return;
    }
  }
  lists.emplace_back(std::move(key), std::move(list));
}

// Works as a stack of frames. key() notes in the top frame what the coming value is for,
// take_slot() consumes that note, and end() folds a finished frame into its parent. Values of no
// interest get no frame and are only counted through by skip_. Nothing resets the state, so one
// reader serves one document.
class DocumentReader final : public nlohmann::json_sax<Json> {
 public:
  // What the next value is for.
  enum class Slot : std::uint8_t {
    Ignore, Version, ClientUid, TimeStamp, ControllerList, DeviceList,
    ControllerId, ControllerName, ControllerDescription, DeviceId, DeviceName, DeviceDescription, DevicePort,
    // These two are never set by key(): take_slot() returns them for an object found directly
    // inside a list.
    ControllerElement, DeviceElement,
  };
  enum class Kind : std::uint8_t { Top, ControllerList, Controller, DeviceList, Device };

  struct Frame {
    Kind kind;
    Slot next = Slot::Ignore;  // objects: set by each key
    std::string key;           // objects: the current key; lists: their own key
    bool unusable = false;     // lists
    std::vector<ControllerEntry> controllers;
    std::vector<DeviceEntry> devices;
    ControllerEntry controller;
    DeviceEntry device;
  };

  std::string version, client_uid, time_stamp;
  std::vector<std::pair<std::string, std::vector<ControllerEntry>>> controller_lists;
  DeviceLists device_lists;  // top level
  // Type of the outermost value, which parse() checks. For anything but an object it is the only
  // thing recorded.
  Json::value_t root = Json::value_t::discarded;
  std::optional<Error> error;
  // Counted when an object opens, across the whole document. An entry dropped later, for want of
  // an id or because its list was unusable or replaced, has still used up one place under the cap.
  std::size_t controllers_kept = 0, devices_kept = 0;
  std::size_t controllers_skipped = 0, devices_skipped = 0;

  bool null() override { return scalar(Json::value_t::null, nullptr, std::nullopt); }
  bool boolean(bool) override { return scalar(Json::value_t::boolean, nullptr, std::nullopt); }
  bool number_integer(number_integer_t v) override {
    // Ports are kept as doubles, so an integer beyond 2^53 may be rounded here.
    return scalar(Json::value_t::number_integer, nullptr, static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Json::value_t::number_unsigned, nullptr, static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Json::value_t::number_float, nullptr, static_cast<double>(v));
  }
  bool string(string_t& v) override { return scalar(Json::value_t::string, &v, std::nullopt); }
  bool binary(binary_t&) override { return scalar(Json::value_t::binary, nullptr, std::nullopt); }

  bool start_object(std::size_t) override {
    // Inside a skipped value every nested container adds one level, and the matching end() takes
    // it off again.
    if (skip_ > 0) return ++skip_, true;
    switch (take_slot(Json::value_t::object)) {
      case Slot::Ignore:
        // With no frame yet, take_slot() answers Ignore, so the root object arrives here and has
        // to be told apart from an uninteresting member by root_pending_.
        if (root_pending_) {
          root_pending_ = false;
          root = Json::value_t::object;
          frames_.push_back(Frame{Kind::Top});
          return true;
        }
        break;
      case Slot::ControllerElement:
        if (controllers_kept < kMaxControllers) {
          ++controllers_kept;
          frames_.push_back(Frame{Kind::Controller});
          return true;
        }
        // The skipped controller gets no frame, so the devices inside it appear in neither
        // devices_kept nor devices_skipped.
        ++controllers_skipped;
        break;
      case Slot::DeviceElement:
        if (devices_kept < kMaxDevices) {
          ++devices_kept;
          frames_.push_back(Frame{Kind::Device});
          return true;
        }
        ++devices_skipped;
        break;
      default: break;
    }
    // One level for this object itself; its own end_object brings the count back to 0 and normal
    // reading resumes.
    skip_ = 1;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    // A root array gets no frame. It is skipped whole, and parse() then rejects the document by
    // its root type.
    if (root_pending_) {
      root_pending_ = false;
      root = Json::value_t::array;
      skip_ = 1;
      return true;
    }
    // Taken before the push, while the top frame is still the parent. The list's own frame carries
    // the key so that end() can file the finished list under it.
    const std::string key = frames_.empty() ? std::string() : frames_.back().key;
    switch (take_slot(Json::value_t::array)) {
      case Slot::ControllerList: frames_.push_back(Frame{Kind::ControllerList, Slot::Ignore, key}); return true;
      case Slot::DeviceList: frames_.push_back(Frame{Kind::DeviceList, Slot::Ignore, key}); return true;
      default: break;
    }
    skip_ = 1;
    return true;
  }

  bool key(string_t& k) override {
    // Skipped objects have no frame of their own, so without this return their keys would
    // overwrite the slot of the enclosing one.
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    // Clearing first means that an unknown key leaves Ignore behind and its value is dropped.
    f.next = Slot::Ignore;
    switch (f.kind) {
      // Names count only at their own level: "Port" at the top or a controller list inside a
      // controller matches nothing and is ignored.
      case Kind::Top:
        if (k == "Version") f.next = Slot::Version;
        else if (k == "ClientUid") f.next = Slot::ClientUid;
        else if (k == "TimeStamp") f.next = Slot::TimeStamp;
        else if (is_controller_key(k)) f.next = Slot::ControllerList;
        else if (is_device_list_key(k)) f.next = Slot::DeviceList;
        break;
      case Kind::Controller:
        if (k == "Id") f.next = Slot::ControllerId;
        else if (k == "Name") f.next = Slot::ControllerName;
        else if (k == "Description") f.next = Slot::ControllerDescription;
        else if (is_device_list_key(k)) f.next = Slot::DeviceList;
        break;
      case Kind::Device:
        if (k == "Id") f.next = Slot::DeviceId;
        else if (k == "Name") f.next = Slot::DeviceName;
        else if (k == "Description") f.next = Slot::DeviceDescription;
        else if (k == "Port") f.next = Slot::DevicePort;
        break;
      default: break;
    }
    // Only lists need their key again when they close, so other keys leave the old text in place.
    if (f.next == Slot::ControllerList || f.next == Slot::DeviceList) f.key = k;
    return true;
  }

  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // 406: a number no double holds, which the tree reader reports as out of range.
    error = ex.id == 406 ? Error(std::string(kJsonNumberTooLarge), ErrorKind::Invalid)
                         : json_syntax_error(position, ex.what());
    // False stops the parser. parse() does not look at the result of sax_parse, so the error
    // member is what reports the failure.
    return false;
  }

 private:
  // Reads the slot of the value that starts now and clears it; a container where a text, a
  // number or a list belongs spoils that member or list.
  Slot take_slot(Json::value_t type) {
    if (frames_.empty()) return Slot::Ignore;
    Frame& f = frames_.back();
    // Inside a list, objects become elements, null is passed over and anything else spoils the
    // list: [{..}, null, {..}] can give two entries, [{..}, 5] gives none.
    if (f.kind == Kind::ControllerList || f.kind == Kind::DeviceList) {
      if (type == Json::value_t::object) return f.kind == Kind::ControllerList ? Slot::ControllerElement : Slot::DeviceElement;
      if (type != Json::value_t::null) f.unusable = true;
      return Slot::Ignore;
    }
    const Slot slot = f.next;
    f.next = Slot::Ignore;
    // The one case where a list really begins; start_array() then pushes its frame, and put_list()
    // runs only when the array closes.
    if (type == Json::value_t::array && (slot == Slot::ControllerList || slot == Slot::DeviceList)) return slot;
    // Anything else in a list's place: the list is absent (and replaces an earlier one).
    if (slot == Slot::ControllerList) put_list(controller_lists, f.key, std::vector<ControllerEntry>{});
    if (slot == Slot::DeviceList) put_list(lists_of(f), f.key, std::vector<DeviceEntry>{});
    // Clears the member, so "Name":"a" followed by "Name":{} ends up empty rather than "a".
    // Scalars are left out here because scalar() makes the same call with their value.
    if (type == Json::value_t::object || type == Json::value_t::array) assign(f, slot, nullptr, std::nullopt);
    // A list slot that did not meet an array turns into Ignore, which makes the caller skip the
    // value.
    return slot == Slot::ControllerList || slot == Slot::DeviceList ? Slot::Ignore : slot;
  }

  // The frame passed in is the one holding the list: a controller keeps its lists to itself, and
  // the top level shares device_lists.
  DeviceLists& lists_of(Frame& f) { return f.kind == Kind::Controller ? f.controller.lists : device_lists; }

  bool scalar(Json::value_t type, string_t* text, std::optional<double> number) {
    if (skip_ > 0) return true;
    // A bare scalar as the whole document: its type is noted and the value is discarded.
    if (root_pending_) {
      root_pending_ = false;
      root = type;
      return true;
    }
    const Slot slot = take_slot(type);
    // There is a frame here, because a value that is neither the root nor skipped lies inside one.
    // For elements of a list the slot is Ignore and assign() does nothing.
    assign(frames_.back(), slot, type == Json::value_t::string ? text : nullptr, number);
    return true;
  }

  // A member read as the registry reads it: texts only from strings, a port only from numbers.
  void assign(Frame& f, Slot slot, string_t* text, std::optional<double> number) {
    // Moves the text out of the parser's buffer. A null pointer clears the target, so a repeated
    // key with a value of the wrong type wipes the earlier text.
    auto take = [text](std::string& to) { to = text ? std::move(*text) : std::string(); };
    switch (slot) {
      case Slot::Version: take(version); break;
      case Slot::ClientUid: take(client_uid); break;
      case Slot::TimeStamp: take(time_stamp); break;
      case Slot::ControllerId: take(f.controller.id); break;
      case Slot::ControllerName: take(f.controller.name); break;
      case Slot::ControllerDescription: take(f.controller.description); break;
      case Slot::DeviceId:
        f.device.id_is_text = text != nullptr;
        take(f.device.id);
        break;
      case Slot::DeviceName: take(f.device.name); break;
      case Slot::DeviceDescription: take(f.device.description); break;
      // Empty for anything but a number, which also removes a port set by an earlier repeat of the
      // key.
      case Slot::DevicePort: f.device.port = number; break;
      default: break;
    }
  }

  bool end() {
    if (skip_ > 0) return --skip_, true;
    // Moved out and popped first, so that back() is the parent when the result is handed over.
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    // The root object has closed; its members already sit in the reader's own fields.
    if (frames_.empty()) return true;
    Frame& parent = frames_.back();
    switch (done.kind) {
      case Kind::Device:
        if (done.device.id_is_text && !done.device.id.empty()) parent.devices.push_back(std::move(done.device));
        break;
      // Kept even without an id; parse() drops such controllers together with their devices.
      case Kind::Controller: parent.controllers.push_back(std::move(done.controller)); break;
      case Kind::DeviceList:
        // One bad element empties the list, but put_list() still runs, so the empty list replaces
        // an earlier one under the same key.
        if (done.unusable) done.devices.clear();
        put_list(lists_of(parent), std::move(done.key), std::move(done.devices));
        break;
      case Kind::ControllerList:
        if (done.unusable) done.controllers.clear();
        put_list(controller_lists, std::move(done.key), std::move(done.controllers));
        break;
      default: break;
    }
    return true;
  }

  // At most five deep: top, controller list, controller, device list, device. A container nested
  // in a device goes to skip_ instead.
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value nobody reads
  bool root_pending_ = true;
};

// Collects records in order of precedence: the first device to use an id keeps it, across all
// controllers and the top-level lists, and later ones are dropped silently.
struct Builder {
  std::vector<Controller> controllers;
  std::vector<std::shared_ptr<Device>> devices;
  // Each Device is on the heap and stays put when the vector grows or is sorted, so the views hold
  // as long as the devices live and their ids are not changed.
  std::unordered_set<std::string_view> seen;  // views into the devices' own ids

  // Returns how many devices were registered.
  int append_devices(std::string_view list_key, std::vector<DeviceEntry>& list, const std::string& controller_id,
                     const std::string& controller_name) {
    const GroupSpec* group = group_by_key(list_key);
    int added = 0;
    for (DeviceEntry& entry : list) {
      // Has to come before the id is moved out. Duplicates are not counted in the return value, so
      // a controller's device_count covers only the devices it actually got.
      if (seen.contains(entry.id)) continue;
      auto d = std::make_shared<Device>();
      d->id = std::move(entry.id);
      d->name = std::move(entry.name);
      d->description = std::move(entry.description);
      d->group_key = std::string(list_key);
      d->controller_id = controller_id;
      d->controller_name = controller_name;
      d->port = entry.port;
      if (group != nullptr) {
        d->slug = group->slug;
        d->group_title = group->title;
        d->icon = group->icon;
        d->accent = group->accent;
        d->supported = group->supported;
        d->props = group->props;
      } else {
        // Without a group the slug comes from the id, the raw list key serves as title, and the
        // device is marked unsupported.
        d->slug = slug_from_id(d->id);
        d->group_title = std::string(list_key);
        d->icon = "▪";
        d->accent = "#94a3b8";
        d->supported = false;
        d->props = {fallback_prop()};
      }
      // Later code can rely on a non-empty name, since the id is known to be non-empty here.
      if (d->name.empty()) d->name = d->id;
      // Must view d->id, not entry.id, which has been moved from and goes away with the reader.
      seen.insert(d->id);
      devices.push_back(std::move(d));
      ++added;
    }
    return added;
  }
};

// A list as the catalogue writes it: null when empty.
template <typename List, typename Write>
void append_list(std::string& out, const List& list, Write write) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}

void append_props(std::string& out, const std::vector<PropSpec>& props);

// The tree form, read back from the written text: one writer for both.
template <typename Write>
Json tree_of(Write write) {
  // The callback must append exactly one complete JSON value, because Json::parse throws on
  // anything else. append_json_open, which leaves its object unclosed, does not qualify.
  std::string text;
  write(text);
  return Json::parse(text);
}

void append_props(std::string& out, const std::vector<PropSpec>& props) {
  append_list(out, props, [](std::string& o, const PropSpec& p) { append_json(o, p); });
}

}  // namespace

std::string_view prop_kind_name(PropKind kind) {
  switch (kind) {
    case PropKind::Bool: return "bool";
    case PropKind::Number: return "number";
    case PropKind::Enum: return "enum";
  }
  // Reached only by a value outside the enumeration, which is then written as a boolean kind.
  return "bool";
}

std::string slug_from_id(std::string_view id) {
  // Cuts at the last underscore: "ab_cd_12" gives "ab_cd". An id without one, or with its only one
  // in front such as "_5", is returned whole, so a non-empty id never yields an empty slug.
  const auto pos = id.rfind('_');
  if (pos == std::string_view::npos || pos == 0) return std::string(id);
  return std::string(id.substr(0, pos));
}

DevicePtr Registry::get(std::string_view id) const {
  // An unknown id gives a null pointer, which the caller has to check. A found device is shared
  // and may outlive the registry.
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const Registry>> parse(std::string_view bytes) {
  DocumentReader doc;
  {
    // Declared outside the expression because text may view it. The inner block frees the repaired
    // copy before the registry is built.
    std::string repaired;
    const std::string_view text = is_valid_utf8(bytes) ? bytes : (repaired = replace_broken_utf8(bytes));
    // Runs before the parser, so a document nested too deeply is refused without being read.
    if (auto depth = check_json_depth(text); !depth) return fail(wrap("разбор конфигурации", depth.error()));
    Json::sax_parse(text.begin(), text.end(), &doc);
  }
  if (doc.error) return fail(wrap("разбор конфигурации", *doc.error));
  if (doc.root != Json::value_t::object) {
    // An empty value of the root's type is built just to get its name for the message.
    return fail(textf("разбор конфигурации: ожидался объект JSON, получено: %s", json_type_name(Json(doc.root))),
                ErrorKind::Invalid);
  }

  std::shared_ptr<Registry> reg(new Registry);
  reg->hash_ = sha1_hex(bytes);
  reg->version_ = std::move(doc.version);
  reg->client_uid_ = std::move(doc.client_uid);
  reg->time_stamp_ = std::move(doc.time_stamp);
  reg->skipped_ = doc.devices_skipped;
  reg->skipped_controllers_ = doc.controllers_skipped;

  Builder b;
  // The outer loop imposes the fixed order of kinds whatever order the document uses. It decides
  // which controller keeps a device that several of them list.
  for (std::string_view list_key : kControllerListKeys) {
    for (auto& [key, list] : doc.controller_lists) {
      if (key != list_key) continue;
      for (ControllerEntry& entry : list) {
        // Its devices are dropped too, but their ids are not marked as seen, so another list may
        // still register them.
        if (entry.id.empty()) continue;
        Controller c;
        c.id = std::move(entry.id);
        c.name = std::move(entry.name);
        c.description = std::move(entry.description);
        c.group_key = std::string(list_key);
        for (auto& [devices_key, devices] : entry.lists) {
          c.device_count += b.append_devices(devices_key, devices, c.id, c.name);
        }
        b.controllers.push_back(std::move(c));
      }
    }
  }
  // Top-level devices come last, so a controller that lists the same id wins. Their empty
  // controller id also sorts them ahead of all others.
  const std::string no_controller;
  for (auto& [key, list] : doc.device_lists) b.append_devices(key, list, no_controller, no_controller);

  // Strings compare bytewise, so id "10" comes before "9". Device ids are unique by now, which
  // leaves no ties.
  std::stable_sort(b.devices.begin(), b.devices.end(), [](const auto& x, const auto& y) {
    if (x->controller_id != y->controller_id) return x->controller_id < y->controller_id;
    if (x->group_key != y->group_key) return x->group_key < y->group_key;
    return x->id < y->id;
  });
  // Controllers are not checked for repeated ids, so stability matters here: equal ids keep the
  // order of kControllerListKeys.
  std::stable_sort(b.controllers.begin(), b.controllers.end(),
                   [](const Controller& x, const Controller& y) { return x.id < y.id; });

  reg->controllers_ = std::move(b.controllers);
  reg->devices_.reserve(b.devices.size());
  reg->index_.reserve(b.devices.size());
  for (auto& d : b.devices) {
    // The index entry must be made before the move below, which leaves d null.
    reg->index_.emplace(d->id, d);
    reg->devices_.push_back(std::move(d));
  }
  return std::shared_ptr<const Registry>(std::move(reg));
}

std::shared_ptr<const Registry> empty_registry() {
  static const std::shared_ptr<const Registry> empty(new Registry);
  return empty;
}

void append_json(std::string& out, const PropSpec& p) {
  out += "{\"name\":";
  json_append_string(out, p.name);
  out += ",\"title\":";
  json_append_string(out, p.title);
  out += ",\"kind\":";
  json_append_string(out, prop_kind_name(p.kind));
  if (!p.values.empty()) {
    out += ",\"values\":[";
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i > 0) out.push_back(',');
      json_append_string(out, p.values[i]);
    }
    out.push_back(']');
  }
  if (!p.unit.empty()) {
    out += ",\"unit\":";
    json_append_string(out, p.unit);
  }
  // Tests for presence, not value, so a limit of 0 is still written.
  if (p.min) {
    out += ",\"min\":";
    json_append_number(out, *p.min);
  }
  if (p.max) {
    out += ",\"max\":";
    json_append_number(out, *p.max);
  }
  out += ",\"writable\":";
  json_append_bool(out, p.writable);
  out += ",\"readable\":";
  json_append_bool(out, p.readable);
  out.push_back('}');
}

void append_json(std::string& out, const GroupSpec& g) {
  out += "{\"key\":";
  json_append_string(out, g.key);
  out += ",\"slug\":";
  json_append_string(out, g.slug);
  out += ",\"title\":";
  json_append_string(out, g.title);
  out += ",\"icon\":";
  json_append_string(out, g.icon);
  out += ",\"accent\":";
  json_append_string(out, g.accent);
  out += ",\"props\":";
  // Written as null when the group has no properties, since append_props goes through append_list.
  append_props(out, g.props);
  out += ",\"supported\":";
  json_append_bool(out, g.supported);
  out.push_back('}');
}

void append_json(std::string& out, const Controller& c) {
  out += "{\"id\":";
  json_append_string(out, c.id);
  out += ",\"name\":";
  json_append_string(out, c.name);
  if (!c.description.empty()) {
    out += ",\"description\":";
    json_append_string(out, c.description);
  }
  out += ",\"groupKey\":";
  json_append_string(out, c.group_key);
  out += ",\"deviceCount\":";
  json_append_number(out, c.device_count);
  out.push_back('}');
}

std::string_view Registry::json_open(std::size_t i) const {
  // The first call writes the text of every device, and concurrent callers wait for it. After that
  // the buffer stays unchanged, so the returned views hold as long as the registry.
  std::call_once(open_once_, [this] {
    open_ends_.reserve(devices_.size());
    for (const auto& d : devices_) {
      append_json_open(open_texts_, *d);
      open_ends_.push_back(open_texts_.size());
    }
    // May move the buffer, so it happens before any view has been handed out.
    open_texts_.shrink_to_fit();
  });
  // Only the ends are stored: with texts of 120 and 95 bytes they are 120 and 215, and i = 1
  // yields the 95 bytes from offset 120. i must be below the number of devices.
  const std::size_t begin = i == 0 ? 0 : open_ends_[i - 1];
  return std::string_view(open_texts_).substr(begin, open_ends_[i] - begin);
}

// Leaves the object open so that a caller can add members, each starting with a comma, and then
// the closing brace itself.
void append_json_open(std::string& out, const Device& d) {
  out += "{\"id\":";
  json_append_string(out, d.id);
  out += ",\"name\":";
  json_append_string(out, d.name);
  if (!d.description.empty()) {
    out += ",\"description\":";
    json_append_string(out, d.description);
  }
  out += ",\"groupKey\":";
  json_append_string(out, d.group_key);
  out += ",\"slug\":";
  json_append_string(out, d.slug);
  out += ",\"groupTitle\":";
  json_append_string(out, d.group_title);
  out += ",\"icon\":";
  json_append_string(out, d.icon);
  out += ",\"accent\":";
  json_append_string(out, d.accent);
  out += ",\"supported\":";
  json_append_bool(out, d.supported);
  out += ",\"controllerId\":";
  json_append_string(out, d.controller_id);
  out += ",\"controllerName\":";
  json_append_string(out, d.controller_name);
  if (d.port) {
    out += ",\"port\":";
    json_append_number(out, *d.port);
  }
  out += ",\"props\":";
  append_props(out, d.props);
}

void append_json(std::string& out, const Device& d) {
  append_json_open(out, d);
  out.push_back('}');
}

void append_json(std::string& out, const Registry& r) {
  out += "{\"controllers\":";
  append_list(out, r.controllers(), [](std::string& o, const Controller& c) { append_json(o, c); });
  out += ",\"devices\":";
  append_list(out, r.devices(), [](std::string& o, const DevicePtr& d) { append_json(o, *d); });
  out += ",\"hash\":";
  json_append_string(out, r.hash());
  // Pairs of key and pointer, so the registry's strings are not copied. Empty ones are left out of
  // the object.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"version", &r.version()},
                                   {"clientUid", &r.client_uid()}, {"timeStamp", &r.time_stamp()}}) {
    if (value->empty()) continue;
    out.push_back(',');
    json_append_key(out, key);
    json_append_string(out, *value);
  }
  out.push_back('}');
}

// These go through text and a full parse, so append_json is the cheaper way when only the text is
// needed.
Json to_json(const PropSpec& p) { return tree_of([&p](std::string& o) { append_json(o, p); }); }
Json to_json(const GroupSpec& g) { return tree_of([&g](std::string& o) { append_json(o, g); }); }
Json to_json(const Controller& c) { return tree_of([&c](std::string& o) { append_json(o, c); }); }
Json to_json(const Device& d) { return tree_of([&d](std::string& o) { append_json(o, d); }); }
Json to_json(const Registry& r) { return tree_of([&r](std::string& o) { append_json(o, r); }); }

}  // namespace dororiruvi::devices
