/*
 * Simulates a smart home: it holds the current text value of each device property and turns
 * commands and the passing of time into the publications they cause. The constructor builds the
 * devices from the tables below, adds generated ones on request, gives the wandering readings a
 * start, and renders a JSON document describing the same home. From then on command checks and
 * normalises a text before storing it, while tick moves one reading or flips one input. Both
 * change the values that all_values reports and return only what they touched. One generator,
 * seeded by the caller, feeds construction and ticks, so their order decides the values.
 */
#include "home.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"

namespace dororiruvi::homesim {
namespace {

// The list key is the top-level array of the document that the controller goes into; controllers
// with the same key share one array.
struct ControllerSpec {
  std::string_view list_key;
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

constexpr ControllerSpec kControllers[] = {
    {"ZidodAzoControllerList", "zidod_1", "Щит первого этажа", "Гостиная, кухня, прихожая"},
    {"ZidodAzoControllerList", "zidod_2", "Щит второго этажа", "Спальня, детская, ванная"},
    {"WirelessList", "wireless_1", "Радиошлюз", ""},
};

struct DeviceSpec {
  std::string_view controller;  // empty: listed at the top level of the document
  std::string_view list_key;
  std::string_view id;
  std::string_view name;
  int port;  // 0: the device has no port (radio devices)
};

// Ids must be unique over all controllers, because lookups go by id alone and take the first
// match. Ports need not be: two temperature sensors share port 16. A controller named here must be
// in kControllers, or the device is simulated but left out of the document.
constexpr DeviceSpec kDevices[] = {
    {"zidod_1", "RelayDeviceList", "relay_1", "Люстра в гостиной", 1},
    {"zidod_1", "RelayDeviceList", "relay_2", "Бра в гостиной", 2},
    {"zidod_1", "RelayDeviceList", "relay_3", "Свет в прихожей", 3},
    {"zidod_1", "RelayDeviceList", "relay_4", "Свет на кухне", 4},
    {"zidod_1", "RelayDeviceList", "relay_5", "Вытяжка", 5},
    {"zidod_1", "SwitchDeviceList", "switch_1", "Выключатель у входа", 9},
    {"zidod_1", "SwitchDeviceList", "switch_2", "Выключатель в гостиной", 10},
    {"zidod_1", "DimmerDeviceList", "dimmer_1", "Подсветка потолка", 11},
    {"zidod_1", "DimmerDeviceList", "dimmer_2", "Светильник над столом", 12},
    {"zidod_1", "DiscreteDeviceList", "discrete_1", "Кнопка у двери", 13},
    {"zidod_1", "DiscreteDeviceList", "discrete_2", "Датчик движения в прихожей", 14},
    {"zidod_1", "DiscreteDeviceList", "discrete_3", "Геркон входной двери", 15},
    {"zidod_1", "DS18B20DeviceList", "ds18b20_1", "Температура в гостиной", 16},
    {"zidod_1", "DS18B20DeviceList", "ds18b20_2", "Температура на кухне", 16},
    {"zidod_1", "AquaProtectDeviceList", "aquaprotect_1", "Краны на кухне", 17},
    {"zidod_1", "ADCDeviceList", "adc_1", "Датчик освещённости", 18},
    {"zidod_2", "RelayDeviceList", "relay_6", "Свет в спальне", 1},
    {"zidod_2", "RelayDeviceList", "relay_7", "Тёплый пол в ванной", 2},
    {"zidod_2", "PWMDeviceList", "pwm_1", "Лента в спальне", 3},
    {"zidod_2", "PWMDeviceList", "pwm_2", "Подсветка лестницы", 4},
    {"zidod_2", "PWMRGBDeviceList", "pwmrgbw_1", "RGBW-лента в детской", 5},
    {"zidod_2", "CurtainsDeviceList", "curtains_1", "Шторы в спальне", 9},
    {"zidod_2", "CurtainsDeviceList", "curtains_2", "Жалюзи в детской", 10},
    {"zidod_2", "DHTDeviceList", "shtanddht_1", "Климат в ванной", 11},
    {"zidod_2", "DiscreteDeviceList", "discrete_4", "Датчик движения на лестнице", 12},
    {"zidod_2", "AquaProtectDeviceList", "aquaprotect_2", "Краны в ванной", 13},
    {"wireless_1", "DHTDeviceList", "shtanddht_2", "Климат в детской", 0},
    {"wireless_1", "DiscreteDeviceList", "discrete_5", "Датчик открытия окна", 0},
    {"wireless_1", "ModbusDeviceList", "modbus_1", "Счётчик электроэнергии", 0},
    {"", "DS18B20DeviceList", "ds18b20_3", "Температура на улице", 0},
};

// Bounds of the wandering readings: where they may go and how far one change moves them.
struct DriftSpec {
  std::string_view device;
  std::string_view property;
  double low, high, step, max_move;
};

// Each device named here must also be in kDevices, since the constructor uses the result of its
// lookup directly.
constexpr DriftSpec kDrifts[] = {
    {"ds18b20_1", "Temperature", 19, 25, 0.1, 0.3},
    {"ds18b20_2", "Temperature", 20, 27, 0.1, 0.3},
    {"ds18b20_3", "Temperature", -8, 6, 0.1, 0.4},
    {"shtanddht_1", "Temperature", 22, 29, 0.1, 0.3},
    {"shtanddht_1", "Humidity", 40, 85, 0.1, 1.5},
    {"shtanddht_2", "Temperature", 20, 24, 0.1, 0.2},
    {"shtanddht_2", "Humidity", 35, 55, 0.1, 1.0},
    {"adc_1", "Value", 0, 1023, 1, 40},
    {"modbus_1", "Power", 80, 3500, 1, 150},
};

// Rounds to a multiple of step by counting in whole steps: 21.37 with step 0.1 becomes 213.7, then
// 214, then 21.4. The step must not be zero.
std::string rounded(double v, double step) {
  const double scale = 1 / step;
  return format_num(std::round(v * scale) / scale);
}

// Gives no value for any other word, which lets command try the text as a number next.
std::optional<bool> logical(std::string_view text) {
  const std::string w = to_lower_ascii(trim_space(text));
  if (w == "1" || w == "on" || w == "true") return true;
  if (w == "0" || w == "off" || w == "false") return false;
  return std::nullopt;
}

// Takes a decimal comma as well as a point, so "21,5" is 21.5. The whole trimmed text must be a
// number: "21 C" and an empty text give nothing, and neither do the infinities and NaN, which
// from_chars itself would accept.
std::optional<double> number(std::string_view text) {
  std::string t(trim_space(text));
  std::replace(t.begin(), t.end(), ',', '.');
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The made-up devices of a large home: on controllers of kPerController each, in turn a relay,
// a temperature sensor and an input.
constexpr int kPerController = 50;
// Indexed by i % 3 both here in the document and in the constructor, whose drift loop also counts
// on the temperature sensor being at index 1. A change of order or length has to be made in all
// these places.
constexpr std::string_view kExtraKinds[] = {"RelayDeviceList", "DS18B20DeviceList", "DiscreteDeviceList"};

// Shared by the document and the constructor, so that both give the same device the same id.
std::string extra_id(int i) { return textf("extra_%d", i); }

// Draws from the caller's generator, so it takes part in the sequence: the constructor calls it
// last, and its one draw affects later ticks but not the starting values.
std::string build_document(std::mt19937_64& rng, int extra) {
  Json doc = Json::object();
  doc["Version"] = "3.2.1";
  doc["ClientUid"] = textf("homesim-%d", static_cast<long long>(rng() % 100000));
  doc["TimeStamp"] = rfc3339_local(std::chrono::system_clock::now());
  for (const ControllerSpec& c : kControllers) {
    Json object = Json::object();
    object["Id"] = c.id;
    object["Name"] = c.name;
    if (!c.description.empty()) object["Description"] = c.description;
    object["Online"] = true;  // a key the service does not read, as real documents have many
    for (const DeviceSpec& d : kDevices) {
      if (d.controller != c.id) continue;
      Json device = Json::object();
      device["Id"] = d.id;
      device["Name"] = d.name;
      if (d.port > 0) device["Port"] = d.port;
      // A missing key starts as null, and push_back turns null into an array, so lists appear only
      // where there is a device for them.
      object[std::string(d.list_key)].push_back(std::move(device));
    }
    doc[std::string(c.list_key)].push_back(std::move(object));
  }
  for (const DeviceSpec& d : kDevices) {
    if (!d.controller.empty()) continue;
    doc[std::string(d.list_key)].push_back(Json{{"Id", d.id}, {"Name", d.name}});
  }
  // With 120 extra devices, first takes the values 0, 50 and 100, and the last controller gets the
  // remaining 20. Ports start again from 1 on each controller.
  for (int first = 0; first < extra; first += kPerController) {
    Json object = Json::object();
    object["Id"] = textf("extra_controller_%d", first / kPerController + 1);
    object["Name"] = textf("Щит %d", first / kPerController + 1);
    for (int i = first; i < std::min(extra, first + kPerController); ++i) {
      object[std::string(kExtraKinds[i % 3])].push_back(
          Json{{"Id", extra_id(i)}, {"Name", textf("Устройство %d", i + 1)}, {"Port", i - first + 1}});
    }
    doc["ZidodAzoControllerList"].push_back(std::move(object));
  }
  return json_text(doc, JsonStyle::Indented);
}

}  // namespace

Home::Home(std::uint64_t seed, int devices) : rng_(seed) {
  std::uniform_int_distribution<int> percent(0, 99);
  // The argument is the total number of devices, built-in ones included. A total below
  // kBuiltInDevices adds nothing, and one above kMaxDevices is cut to it.
  const int extra = std::clamp(devices, kBuiltInDevices, kMaxDevices) - kBuiltInDevices;
  std::vector<DeviceSpec> specs(std::begin(kDevices), std::end(kDevices));
  // Owns the id strings that the specs below only view. It is filled completely before the first
  // view is taken, since growing the vector could move the strings, and it must live until the
  // drifts are set up.
  std::vector<std::string> extra_ids;
  extra_ids.reserve(static_cast<std::size_t>(extra));
  for (int i = 0; i < extra; ++i) extra_ids.push_back(extra_id(i));
  for (int i = 0; i < extra; ++i) {
    specs.push_back(DeviceSpec{"extra", kExtraKinds[i % 3], extra_ids[static_cast<std::size_t>(i)], "", 0});
  }
  for (const DeviceSpec& spec : specs) {
    Device d{std::string(spec.id), std::string(spec.name), devices::group_by_key(spec.list_key), {}};
    if (d.group == nullptr || d.group->props.empty()) {
      // The meter's properties are its own; the catalogue knows nothing of them.
      d.value("Power") = "0";
      d.value("Energy") = format_num(12000 + percent(rng_) * 37);
    }
    // Without a group the list is empty and the loop does nothing. The conditional yields a
    // temporary vector, which the range-for keeps alive until the loop ends.
    for (const devices::PropSpec& p : d.group ? d.group->props : std::vector<devices::PropSpec>{}) {
      if (!p.readable) continue;
      std::string v;
      switch (p.kind) {
        case devices::PropKind::Bool:
          // Lights are on now and then; alarms and flat batteries start off.
          v = (p.writable && percent(rng_) < 30) ? "true" : "false";
          break;
        case devices::PropKind::Enum:
          // An enum with more than two values starts at rest, a shorter one at its first value, so
          // the list must not be empty.
          v = p.values.size() > 2 ? "Stop" : p.values.front();
          break;
        case devices::PropKind::Number:
          if (p.max) {
            // A random percentage of the maximum in whole units: a maximum of 255 and a draw of 50
            // give 127.5, rounded to 128.
            v = format_num(std::round(*p.max * percent(rng_) / 100.0));
          } else {
            v = "0";  // counters; the drifting readings are set below
          }
          break;
      }
      d.value(p.name) = v;
    }
    devices_.push_back(std::move(d));
    // Looks at the stored device because d has been moved from. The position is kept instead of a
    // pointer, since later insertions can move the devices.
    if (devices_.back().group != nullptr && devices_.back().group->slug == "discrete") {
      inputs_.push_back(devices_.size() - 1);
    }
  }
  std::vector<DriftSpec> drift_specs(std::begin(kDrifts), std::end(kDrifts));
  // Starts at 1 and goes by 3 to hit exactly the generated temperature sensors: extra_1, extra_4
  // and so on.
  for (int i = 1; i < extra; i += 3) drift_specs.push_back({extra_ids[static_cast<std::size_t>(i)], "Temperature", 18, 26, 0.1, 0.3});
  for (const DriftSpec& s : drift_specs) {
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const Device& d) { return d.id == s.device; });
    Drift d{static_cast<std::size_t>(it - devices_.begin()), std::string(s.property), 0, s.low,
            s.high, s.step, s.max_move};
    // The exact start value stays in the drift, and only its rounded text goes to the device,
    // replacing the "0" set above.
    d.value = std::uniform_real_distribution<double>(s.low, s.high)(rng_);
    it->value(d.property) = rounded(d.value, d.step);
    drifts_.push_back(std::move(d));
  }
  // The built-in controllers plus the extra ones, rounded up: 120 extra devices give 169 / 50 = 3,
  // so 6 in all. The 3 has to follow kControllers, and the division has to agree with the loop in
  // build_document.
  controllers_ = 3 + (extra + kPerController - 1) / kPerController;
  document_ = build_document(rng_, extra);
}

std::vector<Publication> Home::all_values() const {
  std::vector<Publication> out;
  for (const Device& d : devices_) {
    for (const auto& [property, value] : d.values) out.push_back({d.id, property, value});
  }
  return out;
}

// Finds the property or adds it with an empty text, so even a read can create an entry. Callers
// use the reference at once and do not hold it over another call, which may add an entry.
std::string& Home::Device::value(std::string_view property) {
  for (auto& [key, text] : values) {
    if (key == property) return text;
  }
  return values.emplace_back(std::string(property), std::string()).second;
}

Home::Device* Home::find(std::string_view id) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const Device& d) { return d.id == id; });
  return it == devices_.end() ? nullptr : &*it;
}

// Stores nothing until all checks have passed, so a refused command leaves the device as it was
// and returns only an error text. On success the publications carry the normalised value, not the
// text received.
CommandResult Home::command(std::string_view device, std::string_view property,
                            std::string_view text) {
  Device* d = find(device);
  if (d == nullptr) return {{}, textf("no device %s", device)};
  const std::string prop(property);
  if (d->group == nullptr || d->group->props.empty()) {
    // A group the catalogue does not describe: the controller takes the text as it is.
    d->value(prop) = std::string(text);
    return {{{d->id, prop, std::string(text)}}, {}};
  }
  const auto& props = d->group->props;
  const auto spec = std::find_if(props.begin(), props.end(),
                                 [&](const devices::PropSpec& p) { return p.name == property; });
  if (spec == props.end()) return {{}, textf("device %s has no property %s", device, property)};
  if (!spec->writable) return {{}, textf("%s/%s is read-only", device, property)};

  std::string value;
  switch (spec->kind) {
    case devices::PropKind::Bool: {
      auto on = logical(text);
      if (!on) {
        // Any number other than zero means on: "2" and "0,5" give true, "0.0" gives false.
        if (const auto n = number(text)) on = *n != 0;
      }
      if (!on) return {{}, textf("%s/%s: not a logical value: %q", device, property, text)};
      value = *on ? "true" : "false";
      break;
    }
    case devices::PropKind::Number: {
      auto n = number(text);
      if (!n) return {{}, textf("%s/%s: not a number: %q", device, property, text)};
      // Out-of-range numbers are pulled to the nearest bound instead of refused: with a range of 0
      // to 100, -5 becomes 0 and 130 becomes 100. Rounding happens only where there is a maximum;
      // without one, a fraction is kept.
      if (spec->min) n = std::max(*n, *spec->min);
      if (spec->max) n = std::round(std::min(*n, *spec->max));  // levels are whole steps
      value = format_num(*n);
      break;
    }
    case devices::PropKind::Enum: {
      const std::string word = to_lower_ascii(trim_space(text));
      const auto known = std::find_if(spec->values.begin(), spec->values.end(),
                                      [&](const std::string& v) { return to_lower_ascii(v) == word; });
      if (known == spec->values.end()) {
        return {{}, textf("%s/%s: unknown command %q", device, property, text)};
      }
      // Matched without regard to ASCII case but stored in the catalogue's spelling, which the
      // exact comparisons for curtains below rely on.
      value = *known;
      break;
    }
  }

  CommandResult result;
  d->value(prop) = value;
  result.publications.push_back({d->id, prop, value});
  // Curtains run to the end on Open and Close; the position follows the command.
  if (d->group->slug == "curtains" && prop == "State" && value != "Stop") {
    const std::string position = value == "Open" ? "100" : "0";
    d->value("Position") = position;
    result.publications.push_back({d->id, "Position", position});
  }
  return result;
}

// Moves the exact value by up to max_move either way and holds it within the bounds: 24.9 moved by
// 0.3 stops at a high of 25. Keeping the unrounded value lets moves smaller than a step add up.
// The text is published even if rounding leaves it unchanged.
std::vector<Publication> Home::drift(Drift& d) {
  const double move = std::uniform_real_distribution<double>(-1, 1)(rng_) * d.max_move;
  d.value = std::clamp(d.value + move, d.low, d.high);
  std::string text = rounded(d.value, d.step);
  devices_[d.device].value(d.property) = text;
  return {{devices_[d.device].id, d.property, std::move(text)}};
}

std::vector<Publication> Home::flip_input(Device& d) {
  const bool on = d.value("State") != "true";
  d.value("State") = on ? "true" : "false";
  std::vector<Publication> out = {{d.id, "State", d.value("State")}};
  // The counter counts only changes to on, so a full on and off cycle adds one. A counter that is
  // missing or not a number is taken as 0 and becomes 1.
  if (on) {
    const auto count = number(d.value("Counter")).value_or(0) + 1;
    d.value("Counter") = format_num(count);
    out.push_back({d.id, "Counter", d.value("Counter")});
  }
  return out;
}

std::vector<Publication> Home::tick() {
  // Mostly readings that wander; about a third of the time an input changes.
  if (std::uniform_int_distribution<int>(0, 99)(rng_) < 65) {
    // The range includes both ends. The list must not be empty, as size() - 1 would wrap round;
    // the entries of kDrifts alone fill it.
    const auto i = std::uniform_int_distribution<std::size_t>(0, drifts_.size() - 1)(rng_);
    return drift(drifts_[i]);
  }
  // The entries of inputs_ are positions in devices_. Generated inputs are among them, so in a
  // larger home each single input changes less often.
  const auto i = std::uniform_int_distribution<std::size_t>(0, inputs_.size() - 1)(rng_);
  return flip_input(devices_[inputs_[i]]);
}

}  // namespace dororiruvi::homesim
