// The built-in table of device groups. The order is the catalogue order the editor shows.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "devices/devices.h"

namespace dororiruvi::devices {
namespace {

// Every unsupported group wears the same muted accent, so the editor greys them out alike.
constexpr std::string_view kMuted = "#94a3b8";

// Named values instead of a bare bool, so each table row below says outright whether a property
// may be set.
enum class Access { ReadOnly, Settable };

// Common base of the property helpers. Every property comes out readable, so Settable means read
// and write, not write only; unit, limits and allowed words stay empty until a wrapper fills them
// in.
PropSpec prop(std::string name, std::string title, PropKind kind, Access access) {
  PropSpec p;
  p.name = std::move(name);
  p.title = std::move(title);
  p.kind = kind;
  p.writable = access == Access::Settable;
  p.readable = true;
  return p;
}

PropSpec flag(std::string name, std::string title, Access access) {
  return prop(std::move(name), std::move(title), PropKind::Bool, access);
}

// A reading the device reports and nobody sets.
PropSpec number(std::string name, std::string title, std::string unit = {}) {
  // min and max stay unset, so a reading carries no range at all, which is different from a range
  // starting at 0.
  PropSpec p = prop(std::move(name), std::move(title), PropKind::Number, Access::ReadOnly);
  p.unit = std::move(unit);
  return p;
}

// A settable level from 0 up to max.
PropSpec level(std::string name, std::string title, double max, std::string unit = {}) {
  PropSpec p = prop(std::move(name), std::move(title), PropKind::Number, Access::Settable);
  p.unit = std::move(unit);
  p.min = 0.0;
  p.max = max;
  return p;
}

// Always settable; the words are kept in the order given and with their exact spelling.
PropSpec choice(std::string name, std::string title, std::vector<std::string> values) {
  PropSpec p = prop(std::move(name), std::move(title), PropKind::Enum, Access::Settable);
  p.values = std::move(values);
  return p;
}

// Builds one table row. Whether the group is supported is not passed in but follows from props:
// Relay with its one State flag is supported, a row ending in {} is not.
GroupSpec group(std::string key, std::string slug, std::string title, std::string icon,
                std::string_view accent, std::vector<PropSpec> props) {
  GroupSpec g;
  g.key = std::move(key);
  g.slug = std::move(slug);
  g.title = std::move(title);
  g.icon = std::move(icon);
  g.accent = std::string(accent);
  // Must run before the move on the next line: a moved-from vector is normally empty, and every
  // group would then count as unsupported.
  g.supported = !props.empty();
  g.props = std::move(props);
  return g;
}

std::vector<GroupSpec> build_table() {
  std::vector<GroupSpec> t;
  // One slot for each row below. A row beyond that only costs a reallocation, since pointers to
  // the rows are taken after the table is complete.
  t.reserve(23);
  t.push_back(group("DiscreteDeviceList", "discrete", "Дискретный вход", "◉", "#4ade80",
                    {flag("State", "Состояние", Access::ReadOnly), number("Counter", "Счётчик")}));
  t.push_back(group("RelayDeviceList", "relay", "Реле", "⏻", "#38bdf8",
                    {flag("State", "Состояние", Access::Settable)}));
  t.push_back(group("SwitchDeviceList", "switch", "Настенный выключатель", "⌁", "#a78bfa",
                    {flag("State", "Состояние", Access::Settable)}));
  t.push_back(group("DimmerDeviceList", "dimmer", "Диммер (TRIAC)", "◐", "#fbbf24",
                    {flag("State", "Состояние", Access::Settable), level("Brightness", "Яркость", 100, "%")}));
  // Brightness here runs to 255 without a unit, while the dimmer above uses 0 to 100 %. The same
  // value 100 is therefore full on a dimmer but about 39 % of the range here.
  t.push_back(group("PWMDeviceList", "pwm", "ШИМ-канал", "◑", "#f472b6",
                    {flag("State", "Состояние", Access::Settable), level("Brightness", "Яркость", 255)}));
  t.push_back(group("PWMRGBDeviceList", "pwmrgbw", "ШИМ RGBW", "◍", "#f87171",
                    {flag("State", "Состояние", Access::Settable), level("Red", "Красный", 255),
                     level("Green", "Зелёный", 255), level("Blue", "Синий", 255),
                     level("White", "Белый", 255)}));
  t.push_back(group("CurtainsDeviceList", "curtains", "Шторы / жалюзи", "▤", "#2dd4bf",
                    {choice("State", "Команда", {"Open", "Close", "Stop"}),
                     level("Position", "Положение", 100, "%")}));
  // Only State can be set, and it has no Stop, unlike the curtains; Alarm and Battery are reports.
  t.push_back(group("AquaProtectDeviceList", "aquaprotect", "Защита от протечек", "☂", "#60a5fa",
                    {choice("State", "Краны", {"Open", "Close"}), flag("Alarm", "Тревога", Access::ReadOnly),
                     flag("Battery", "Батарея", Access::ReadOnly)}));
  t.push_back(group("DS18B20DeviceList", "ds18b20", "Датчик температуры DS18B20", "🌡", "#fb923c",
                    {number("Temperature", "Температура", "°C")}));
  t.push_back(group("DHTDeviceList", "shtanddht", "Датчик SHT / DHT", "💧", "#22d3ee",
                    {number("Temperature", "Температура", "°C"),
                     number("Humidity", "Влажность", "%")}));
  t.push_back(group("ADCDeviceList", "adc", "Аналоговый вход", "∿", "#c084fc",
                    {number("Value", "Значение")}));
  // From here on the rows have no properties, which makes them unsupported; giving one a property
  // also turns its supported flag on.
  t.push_back(group("DaliGroupDeviceList", "daligroup", "Группа DALI", "◈", kMuted, {}));
  t.push_back(group("SensorDS8DeviceList", "sensords8", "Датчик DS8", "◇", kMuted, {}));
  t.push_back(group("TurkovDeviceList", "turkov", "Вентустановка Turkov", "❋", kMuted, {}));
  t.push_back(group("FanCoilDeviceList", "fancoil", "Фанкойл", "❄", kMuted, {}));
  t.push_back(group("DependencyList", "dep", "Зависимость", "⇄", kMuted, {}));
  t.push_back(group("ModbusDeviceList", "modbus", "Modbus-устройство", "▦", kMuted, {}));
  t.push_back(group("TasmotaIRGateDeviceList", "irgate", "ИК-шлюз", "✦", kMuted, {}));
  t.push_back(group("TuyaThermostatDeviceList", "tuyathermostat", "Термостат Tuya", "◎", kMuted, {}));
  t.push_back(group("TuyaRelayDeviceList", "tuyarelay", "Реле Tuya", "◉", kMuted, {}));
  t.push_back(group("RelayWiFi16DeviceList", "relaywifi16", "WiFi-реле 16", "▣", kMuted, {}));
  t.push_back(group("UniversalMqttControlDeviceList", "universalmqtt", "Универсальное MQTT", "◆",
                    kMuted, {}));
  t.push_back(group("MultiSensorDeviceList", "multisensor", "Мультисенсор", "✷", kMuted, {}));
  return t;
}

// The rows with an index over them. Members are initialised in declaration order and by_key reads
// list, so list has to stay first.
struct Table {
  std::vector<GroupSpec> list = build_table();
  std::unordered_map<std::string_view, const GroupSpec*> by_key = [this] {
    std::unordered_map<std::string_view, const GroupSpec*> index;
    // The index owns nothing: both the key view and the pointer refer into list, so list must not
    // change afterwards, and a copied Table would still point into the original. If a key occurred
    // twice, emplace would keep the first row.
    for (const GroupSpec& g : list) index.emplace(g.key, &g);
    return index;
  }();
};

// Hands out a reference to the single instance, which lives until the program exits; spans and
// pointers taken from it therefore stay valid for callers without any ownership.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const GroupSpec> groups() { return table().list; }

// Exact, case-sensitive match on the list key, not on the slug: "RelayDeviceList" finds the relay
// row, "relay" gives null.
const GroupSpec* group_by_key(std::string_view key) {
  const auto& index = table().by_key;
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace dororiruvi::devices
