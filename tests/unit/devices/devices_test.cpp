/*
 * Follows configuration bytes through parse into a Registry, then through lookups by id and
 * to_json into text. The checks cover which entry survives a repeated id, the order of the result,
 * and which malformed parts are dropped while the rest of the document is kept. The group table
 * behind group_by_key is pinned by position as well as by key. The tests share only constant
 * inputs, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "devices/devices.h"

namespace dororiruvi::devices {
namespace {

// Two controllers listed out of id order, a controller whose id is a number, lists of the
// wrong shape, an unlisted group, a known unsupported group and repeated ids.
constexpr std::string_view kDocument = R"({
  "Version": "2.4",
  "ClientUid": "c-77",
  "TimeStamp": "2026-12-01T10:00:00Z",
  "ZidodAzoControllerList": [
    {"Id": "ctl_B", "Name": "Щит 2",
     "RelayDeviceList": [{"Id": "relay_2", "Name": "Бра", "Port": 2}],
     "DS18B20DeviceList": [{"Id": "ds18b20_1", "Name": ""}]},
    {"Id": "ctl_A", "Name": "Щит 1", "Description": "Кухня",
     "RelayDeviceList": [{"Id": "relay_1", "Name": "Люстра", "Port": 1}, {"Id": "relay_3"},
                         {"Id": "relay_2", "Name": "повтор"}],
     "FooDeviceList": [{"Id": "foo_9"}]},
    {"Id": 5, "Name": "без строки", "RelayDeviceList": [{"Id": "relay_lost"}]},
    null
  ],
  "WirelessList": [{"Id": "w1", "Name": "Радио",
                    "AquaProtectDeviceList": [{"Id": "aqua_1", "Port": "7"}]}],
  "XControllerList": "broken",
  "DimmerControllerList": [1, 2],
  "ModbusDeviceList": [{"Id": "modbus_1", "Name": "Счётчик"}],
  "RelayDeviceList": [{"Id": "relay_1", "Name": "дубль"}, {"Id": 7}, {"Name": "без id"}, null, {"Id": ""}],
  "PWMDeviceList": {"Id": "pwm_1"},
  "DimmerDeviceList": [{"Id": "dimmer_1"}, 3],
  "Other": 1
})";

// Parses input that a test expects to be valid. On failure EXPECT_TRUE records the error text but
// lets the test go on, and the empty registry returned instead keeps callers from dereferencing a
// null pointer.
std::shared_ptr<const Registry> must_parse(std::string_view bytes) {
  auto reg = parse(bytes);
  EXPECT_TRUE(reg.has_value()) << (reg ? "" : reg.error().text());
  return reg ? *reg : empty_registry();
}

// Repeated ids are settled by reading order among controllers: ctl_B comes first in the document
// and claims relay_2, so the copy under ctl_A is dropped even though ctl_A sorts first in the
// result.
TEST(Parse, RealisticDocument) {
  const auto reg = must_parse(kDocument);

  std::vector<std::string> ids;
  // Joining the fields pins the order as well as the set: controller id, then group key, then
  // device id. A top-level device has an empty controller id, so modbus_1 comes first.
  for (const auto& d : reg->devices()) ids.push_back(d->controller_id + "/" + d->group_key + "/" + d->id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "/ModbusDeviceList/modbus_1",
                     "ctl_A/FooDeviceList/foo_9",
                     "ctl_A/RelayDeviceList/relay_1",
                     "ctl_A/RelayDeviceList/relay_3",
                     "ctl_B/DS18B20DeviceList/ds18b20_1",
                     "ctl_B/RelayDeviceList/relay_2",
                     "w1/AquaProtectDeviceList/aqua_1",
                 }));

  struct Want {
    std::string id, group_key;
    int count;
  };
  // Counts cover only the devices kept. ctl_A lists four, but its relay_2 already belongs to
  // ctl_B, which leaves 3. The null controller entry is skipped without spoiling its list.
  const std::vector<Want> want = {{"ctl_A", "ZidodAzoControllerList", 3},
                                  {"ctl_B", "ZidodAzoControllerList", 2},
                                  {"w1", "WirelessList", 1}};
  ASSERT_EQ(reg->controllers().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reg->controllers()[i].id, want[i].id);
    EXPECT_EQ(reg->controllers()[i].group_key, want[i].group_key);
    EXPECT_EQ(reg->controllers()[i].device_count, want[i].count) << want[i].id;
  }
  EXPECT_EQ(reg->controllers()[0].description, "Кухня");

  EXPECT_EQ(reg->version(), "2.4");
  EXPECT_EQ(reg->client_uid(), "c-77");
  EXPECT_EQ(reg->time_stamp(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(reg->hash().size(), 40u);

  // The controller's relay_1 wins over the top-level one, relay_2 stays with ctl_B.
  const auto relay1 = reg->get("relay_1");
  ASSERT_NE(relay1, nullptr);
  EXPECT_EQ(relay1->name, "Люстра");
  EXPECT_EQ(relay1->controller_name, "Щит 1");
  EXPECT_EQ(relay1->slug, "relay");
  // An empty optional never equals a value, so this also proves that a port was read.
  EXPECT_EQ(relay1->port, 1.0);
  EXPECT_EQ(reg->get("relay_2")->controller_id, "ctl_B");
  EXPECT_EQ(reg->get("relay_2")->name, "Бра");

  EXPECT_EQ(reg->get("ds18b20_1")->name, "ds18b20_1");  // empty name falls back to the id
  EXPECT_FALSE(reg->get("aqua_1")->port.has_value());   // a string port is no port
  EXPECT_EQ(reg->get("relay_lost"), nullptr);
  EXPECT_EQ(reg->get("dimmer_1"), nullptr);  // its list holds a non-object
  EXPECT_EQ(reg->get("pwm_1"), nullptr);
  EXPECT_EQ(reg->get("nope"), nullptr);
}

// FooDeviceList is missing from the group table, while ModbusDeviceList is in it but unsupported.
// The first gets fallback looks and one writable State property, the second its table entry with
// no properties.
TEST(Parse, UnlistedAndUnsupportedGroups) {
  const auto reg = must_parse(kDocument);

  const auto foo = reg->get("foo_9");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->slug, "foo");
  EXPECT_EQ(foo->group_title, "FooDeviceList");
  EXPECT_EQ(foo->icon, "▪");
  EXPECT_EQ(foo->accent, "#94a3b8");
  EXPECT_FALSE(foo->supported);
  ASSERT_EQ(foo->props.size(), 1u);
  EXPECT_EQ(json_text(to_json(foo->props[0])),
            R"({"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true})");

  const auto modbus = reg->get("modbus_1");
  ASSERT_NE(modbus, nullptr);
  EXPECT_EQ(modbus->slug, "modbus");
  EXPECT_FALSE(modbus->supported);
  EXPECT_TRUE(modbus->props.empty());
}

// The slug is the id up to its last underscore, so a_b_c gives a_b. Without an underscore, or with
// the only one in front as in _12, the id comes back whole instead of as an empty slug.
TEST(Parse, SlugFromId) {
  const struct {
    std::string_view id, slug;
  } cases[] = {{"relay_12", "relay"}, {"_12", "_12"}, {"abc", "abc"}, {"a_b_c", "a_b"}, {"x_", "x"}};
  for (const auto& c : cases) EXPECT_EQ(slug_from_id(c.id), c.slug) << c.id;
}

// Both short documents hold an empty object and differ by one space, yet their hashes differ. A
// hash taken from the parsed content would make them equal.
TEST(Parse, HashIsOverTheExactBytes) {
  EXPECT_EQ(must_parse("{}")->hash(), "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f");
  EXPECT_EQ(must_parse("{ }")->hash(), "4448e1dbcb7f6e8f55f2f5b257a1169d8c4db209");
  EXPECT_EQ(must_parse(kDocument)->hash(), must_parse(kDocument)->hash());

  const auto empty = must_parse("{}");
  EXPECT_TRUE(empty->controllers().empty());
  EXPECT_TRUE(empty->devices().empty());
}

// Covers a root that is not an object, text that is not JSON, empty input, and a second value
// after a complete object. Each must give an error, not the empty result that {} gives.
TEST(Parse, NotAnObjectFails) {
  for (std::string_view bad : {"[]", "[{\"Id\":\"x\"}]", "not json", "", "null", "42", "\"s\"", "{} {}"}) {
    const auto reg = parse(bad);
    ASSERT_FALSE(reg.has_value()) << bad;
    EXPECT_TRUE(reg.error().text().starts_with("разбор конфигурации: ")) << reg.error().text();
  }
}

TEST(Parse, BrokenUtf8InANameKeepsTheDocument) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::string doc = "{\"RelayDeviceList\":[{\"Id\":\"relay_1\",\"Name\":\"a\xff" "b\"}]}";
  const auto reg = must_parse(doc);
  ASSERT_NE(reg->get("relay_1"), nullptr);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The one broken byte becomes one such
  // character, and the letters around it stay.
  EXPECT_EQ(reg->get("relay_1")->name, "a\xef\xbf\xbd" "b");
}

// Supported groups fill positions 0 to 10 and unsupported ones 11 to 22. Adding a supported group
// means placing it before the unsupported ones and changing both 23 and 11 here.
TEST(Catalog, GroupTable) {
  const auto all = groups();
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all.front().key, "DiscreteDeviceList");
  EXPECT_EQ(all[5].slug, "pwmrgbw");
  EXPECT_EQ(all.back().key, "MultiSensorDeviceList");
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].supported, i < 11) << all[i].key;
    EXPECT_EQ(all[i].props.empty(), i >= 11) << all[i].key;
    // Compares addresses: the lookup must return the table's own entry, not a copy. It also fails
    // if two entries share a key, since one of them could not be found.
    EXPECT_EQ(group_by_key(all[i].key), &all[i]);
  }
  EXPECT_EQ(group_by_key("FooDeviceList"), nullptr);
}

// Compares serialized text byte by byte, so key order matters as well as values. A missing unit,
// description or port leaves its key out, while empty props, controllers and devices are written
// as null.
TEST(Json, RecordForms) {
  const struct {
    std::string name;
    Json value;
    std::string text;
  } cases[] = {
      {"dimmer group: min 0 written, unit kept", to_json(*group_by_key("DimmerDeviceList")),
       R"j({"key":"DimmerDeviceList","slug":"dimmer","title":"Диммер (TRIAC)","icon":"◐","accent":"#fbbf24","props":[)j"
       R"({"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true},)"
       R"({"name":"Brightness","title":"Яркость","kind":"number","unit":"%","min":0,"max":100,"writable":true,"readable":true}],"supported":true})"},
      {"curtain command: enum values", to_json(group_by_key("CurtainsDeviceList")->props[0]),
       R"({"name":"State","title":"Команда","kind":"enum","values":["Open","Close","Stop"],"writable":true,"readable":true})"},
      {"unsupported group: props null", to_json(*group_by_key("ModbusDeviceList")),
       R"({"key":"ModbusDeviceList","slug":"modbus","title":"Modbus-устройство","icon":"▦","accent":"#94a3b8","props":null,"supported":false})"},
      {"controller with description", to_json(must_parse(kDocument)->controllers()[0]),
       R"({"id":"ctl_A","name":"Щит 1","description":"Кухня","groupKey":"ZidodAzoControllerList","deviceCount":3})"},
      {"controller without description", to_json(must_parse(kDocument)->controllers()[2]),
       R"({"id":"w1","name":"Радио","groupKey":"WirelessList","deviceCount":1})"},
      {"device with port", to_json(*must_parse(kDocument)->get("relay_2")),
       R"({"id":"relay_2","name":"Бра","groupKey":"RelayDeviceList","slug":"relay","groupTitle":"Реле","icon":"⏻","accent":"#38bdf8",)"
       R"("supported":true,"controllerId":"ctl_B","controllerName":"Щит 2","port":2,)"
       R"("props":[{"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true}]})"},
      {"top-level device of an unsupported group", to_json(*must_parse(kDocument)->get("modbus_1")),
       R"({"id":"modbus_1","name":"Счётчик","groupKey":"ModbusDeviceList","slug":"modbus","groupTitle":"Modbus-устройство",)"
       R"("icon":"▦","accent":"#94a3b8","supported":false,"controllerId":"","controllerName":"","props":null})"},
      {"empty registry", to_json(*empty_registry()), R"({"controllers":null,"devices":null,"hash":""})"},
      {"registry of an empty document", to_json(*must_parse("{}")),
       R"({"controllers":null,"devices":null,"hash":"bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text) << c.name;

  const Json full = to_json(*must_parse(kDocument));
  EXPECT_EQ(full["devices"].size(), 7u);
  EXPECT_EQ(full["version"], "2.4");
  EXPECT_EQ(full["clientUid"], "c-77");
  EXPECT_EQ(full["timeStamp"], "2026-12-01T10:00:00Z");
  EXPECT_FALSE(full["devices"][2].contains("raw"));
}

// The empty hash sets this registry apart from one parsed from {}, which also has no controllers
// or devices but does have a hash.
TEST(Registry, Empty) {
  const auto reg = empty_registry();
  EXPECT_TRUE(reg->controllers().empty());
  EXPECT_TRUE(reg->devices().empty());
  EXPECT_EQ(reg->hash(), "");
  EXPECT_EQ(reg->get("relay_1"), nullptr);
}

}  // namespace
}  // namespace dororiruvi::devices
namespace dororiruvi::devices {
namespace {
// Everything the event reader must treat as the tree reader did: repeated keys (last value,
// first place), lists spoiled late, values nested where texts belong, numbers of every form,
// escapes and markup, broken UTF-8.
const std::string kTricky = std::string(R"({"Version":"v<1>&","Version":"v2\u0001\"\\","ClientUid":5,"TimeStamp":["x"],
 "Extra":{"deep":[[[{"RelayDeviceList":[{"Id":"hidden"}]}]]]},
 "RelayDeviceList":[{"Id":"r_1","Name":{"x":1},"Port":1.5},{"Id":"r_2","Port":-0.0,"Id":"r_2b"}],
 "ZidodAzoControllerList":[{"Id":"c1","Name":"Щит\t1","RelayDeviceList":[{"Id":"r_1"}],"Id":"c0",
   "SwitchDeviceList":[{"Id":"s_1","Port":1e300,"Description":"a\u2028b"}],"SwitchDeviceList":[{"Id":"s_2","Port":18446744073709551615}]},
   {"Name":"no id","RelayDeviceList":[{"Id":"lost"}]},{"Id":"c2","DimmerDeviceList":[{"Id":"d_1"},null,[1]]}],
 "XControllerList":[{"Id":"x1","FooDeviceList":[{"Id":"foo_1","Name":"bad )") + "\xff" + R"(byte","Port":"3"}],"BarDeviceList":null}],
 "XControllerList":[{"Id":"x2","DependencyList":[{"Id":"dep_1","Port":-7}]}],
 "DependencyList":[{"Id":"dep_1"},{"Id":"dep_top","Name":"","Description":""}],
 "ModbusDeviceList":[{"Id":"m_1"}],"ModbusDeviceList":"gone",
 "WirelessList":null,"PWMDeviceList":[{"Id":"pwm_1","Port":12345678901234567890.0}]})";

// Going over a bound is not an error: parse succeeds, keeps what fits and counts the rest. Each
// controller carries one relay with its own id, so no entry is lost as a repeat.
TEST(Parse, DevicesAndControllersBeyondTheBoundAreSkippedAndCounted) {
  std::string doc = R"({"ZidodAzoControllerList":[)";
  for (std::size_t i = 0; i < kMaxControllers + 3; ++i) {
    doc += (i ? "," : "") + std::string(R"({"Id":"c)") + std::to_string(i) + R"(","RelayDeviceList":[{"Id":"c)" +
           std::to_string(i) + R"(_r"}]})";
  }
  doc += R"(],"RelayDeviceList":[{"Id":"top_1"},{"Id":"top_2"}]})";
  auto reg = parse(doc);
  ASSERT_TRUE(reg) << reg.error().text();
  // The devices of the first kMaxDevices controllers fill the bound; the top-level list comes too late.
  EXPECT_EQ((*reg)->devices().size(), kMaxDevices);
  EXPECT_EQ((*reg)->controllers().size(), kMaxControllers);
  EXPECT_EQ((*reg)->skipped_controllers(), 3u);
  // These two are top_1 and top_2. Relays under the three dropped controllers are not counted,
  // otherwise this would be 5.
  EXPECT_EQ((*reg)->skipped_devices(), 2u);
  EXPECT_EQ((*reg)->get("top_1"), nullptr);
  EXPECT_NE((*reg)->get("c9999_r"), nullptr);
}

// What the reader that built a whole document tree made of kTricky, byte for byte.
constexpr std::string_view kTrickyCatalogue = R"G({"controllers":[{"id":"c0","name":"Щит\t1","groupKey":"ZidodAzoControllerList","deviceCount":2},{"id":"c2","name":"","groupKey":"ZidodAzoControllerList","deviceCount":0},{"id":"x2","name":"","groupKey":"XControllerList","deviceCount":1}],"devices":[{"id":"dep_top","name":"dep_top","groupKey":"DependencyList","slug":"dep","groupTitle":"Зависимость","icon":"⇄","accent":"#94a3b8","supported":false,"controllerId":"","controllerName":"","props":null},{"id":"pwm_1","name":"pwm_1","groupKey":"PWMDeviceList","slug":"pwm","groupTitle":"ШИМ-канал","icon":"◑","accent":"#f472b6","supported":true,"controllerId":"","controllerName":"","port":1.2345678901234567e+19,"props":[{"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true},{"name":"Brightness","title":"Яркость","kind":"number","min":0,"max":255,"writable":true,"readable":true}]},{"id":"r_2b","name":"r_2b","groupKey":"RelayDeviceList","slug":"relay","groupTitle":"Реле","icon":"⏻","accent":"#38bdf8","supported":true,"controllerId":"","controllerName":"","port":0,"props":[{"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true}]},{"id":"r_1","name":"r_1","groupKey":"RelayDeviceList","slug":"relay","groupTitle":"Реле","icon":"⏻","accent":"#38bdf8","supported":true,"controllerId":"c0","controllerName":"Щит\t1","props":[{"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true}]},{"id":"s_2","name":"s_2","groupKey":"SwitchDeviceList","slug":"switch","groupTitle":"Настенный выключатель","icon":"⌁","accent":"#a78bfa","supported":true,"controllerId":"c0","controllerName":"Щит\t1","port":1.8446744073709552e+19,"props":[{"name":"State","title":"Состояние","kind":"bool","writable":true,"readable":true}]},{"id":"dep_1","name":"dep_1","groupKey":"DependencyList","slug":"dep","groupTitle":"Зависимость","icon":"⇄","accent":"#94a3b8","supported":false,"controllerId":"x2","controllerName":"","port":-7,"props":null}],"hash":"bae3b79e87528b65070ba615f6cdea25e8ffdf23","version":"v2\u0001\"\\"})G";

// For a repeated key the last value counts: c1 becomes c0, r_2 becomes r_2b, and the second
// SwitchDeviceList replaces s_1 with s_2. c2 has a count of 0 because the array after d_1 spoils
// its whole dimmer list. Its name stays empty, while a device without a usable name takes its id.
TEST(Parse, TrickyDocumentReadsAsTheTreeReaderReadIt) {
  // r_1 goes to c0 although the top-level list comes earlier in the text, so controllers win
  // regardless of key order. The dropped copy's port 1.5 is not merged into the one kept.
  auto reg = parse(kTricky);
  ASSERT_TRUE(reg) << reg.error().text();
  // Ports are written as doubles: 18446744073709551615 comes out as 1.8446744073709552e+19, and
  // -0.0 as 0. ClientUid and TimeStamp hold no text, so their keys are absent.
  EXPECT_EQ(json_text(to_json(**reg)), kTrickyCatalogue);
}
}  // namespace
}  // namespace dororiruvi::devices
