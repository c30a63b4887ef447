/*
 * Pins down how a device's raw text becomes a number, a truth value, both or neither, and what the
 * store, the JSON writers and the engine's messages do with that reading. In the store tests a raw
 * text goes in through set, which returns an event holding the new value and the previous one.
 * That event is then compared with what the store gives back, or turned into JSON. The engine
 * tests check that a message takes its reading from its payload and is not tied to its copies.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "engine/msg.h"
#include "state/state.h"

namespace dororiruvi::state {
namespace {

TEST(Parse, Readings) {
  constexpr std::nullopt_t none = std::nullopt;
  // A lone comma is a decimal separator, so "21,5" gives 21.5, while "1,234.5" and "1,5,5" give no
  // reading at all. A number is true when it is not zero, so -3 and 0.5 are true. An overflowing
  // "1e999" is rejected, yet infinity written out is accepted.
  const struct {
    const char* raw;
    std::optional<double> number;
    std::optional<bool> truth;
  } cases[] = {
      {"on", none, true},
      {"ON", none, true},
      {"  off ", none, false},
      {"TRUE", none, true},
      {"0", 0, false},
      {"1", 1, true},
      {"21,5", 21.5, true},
      {" 7 ", 7, true},
      {"0,5", 0.5, true},
      {"-3", -3, true},
      {"0.0", 0, false},
      {"1e3", 1000, true},
      {"1,234.5", none, none},
      {"abc", none, none},
      {"yes", none, none},
      {"Open", none, none},
      {"", none, none},
      {"1e999", none, none},
      {"-Infinity", -std::numeric_limits<double>::infinity(), true},
      {"INF", std::numeric_limits<double>::infinity(), true},
      {"+5", 5, true},
      {"+-5", none, none},
      {"1,5,5", none, none},
      {"On ", none, true},
      {"FALSE", none, false},
      {"onn", none, none},
      {"007", 7, true},
      {"-0", 0, false},
      {"999999999999999", 999999999999999.0, true},
      {"12345678901234567", 12345678901234567.0, true},
      {"12a", none, none},
  };
  for (const auto& c : cases) {
    const Value v = parse("d", "p", c.raw);
    // The raw text survives untouched, padding and case included; only the reading ignores them.
    EXPECT_EQ(v.raw, c.raw);
    // Two empty optionals compare equal, but an empty one never equals 0, so a rejected text
    // cannot pass as zero.
    EXPECT_EQ(v.reading.number, c.number) << c.raw;
    EXPECT_EQ(v.reading.truth, c.truth) << c.raw;
  }
}

TEST(ValueStore, FirstRepeatAndChange) {
  ValueStore s;
  const Event first = s.set("t1", "Temp", "22.5");
  EXPECT_TRUE(first.first);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.prev);
  const Event repeat = s.set("t1", "Temp", "22.5");
  EXPECT_FALSE(repeat.first);
  EXPECT_FALSE(repeat.changed);
  ASSERT_TRUE(repeat.prev);
  EXPECT_EQ(repeat.prev->raw, "22.5");
  // The previous value keeps the time of its own report, not that of the repeat.
  EXPECT_EQ(repeat.prev->at, first.value.at);
  EXPECT_TRUE(s.set("t1", "Temp", " 22.5").changed);  // untrimmed texts are compared
}

TEST(ValueStore, CommandsAreFallbackOnly) {
  ValueStore s;
  s.set_command("r1", "State", "1");
  // A command shows only through get_effective; get, snapshot and seen_properties stay empty until
  // a device reports.
  EXPECT_FALSE(s.get("r1", "State"));
  ASSERT_TRUE(s.get_effective("r1", "State"));
  EXPECT_EQ(s.get_effective("r1", "State")->raw, "1");
  EXPECT_TRUE(s.snapshot().empty());
  EXPECT_TRUE(s.seen_properties("r1").empty());
  EXPECT_TRUE(s.set("r1", "State", "0").first);  // a command is not a report
  s.set_command("r1", "State", "1");
  EXPECT_EQ(s.get_effective("r1", "State")->raw, "0");  // the report wins even if older
  EXPECT_EQ(s.seen_properties("r1"), std::vector<std::string>{"State"});
}

TEST(ValueStore, PublishCallsSubscribersOutsideTheLock) {
  ValueStore s;
  int calls = 0;
  s.subscribe([&](const Event& e) {
    ++calls;
    EXPECT_TRUE(s.get(e.value.device_id, e.value.property));  // would deadlock under the lock
  });
  // The count of one also shows that set does not notify by itself: subscribers run only on
  // publish.
  s.publish(s.set("d", "p", "1"));
  EXPECT_EQ(calls, 1);
}

TEST(ValueJson, ZeroAndFalseAreOmitted) {
  // A reader must use hasNum and hasBool to tell an omitted zero or false from a missing reading:
  // "0" has both flags true and neither value.
  const Json zero = to_json(parse("d", "p", "0"));
  EXPECT_FALSE(zero.contains("num"));
  EXPECT_TRUE(zero["hasNum"].get<bool>());
  EXPECT_FALSE(zero.contains("bool"));
  EXPECT_TRUE(zero["hasBool"].get<bool>());
  const Json on = to_json(parse("d", "p", "21.5"));
  EXPECT_EQ(on["num"].get<double>(), 21.5);
  EXPECT_TRUE(on["bool"].get<bool>());
  // The order of the keys is part of the check, and it is not alphabetical, so the JSON type has
  // to keep insertion order.
  std::vector<std::string> keys;
  for (auto it = on.begin(); it != on.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "property", "raw", "num", "hasNum", "bool", "hasBool", "at"}));
}

// The live channel and the API send these bytes; the clock part is left out because it is local time.
TEST(ValueJson, WireForm) {
  // The tree is taken by value, so erasing the time leaves the caller's JSON alone. Only an event
  // with an earlier value carries "prev", which has a time of its own.
  const auto without_time = [](Json j) {
    j.erase("at");
    if (j.contains("prev")) j["prev"].erase("at");
    return j.dump();
  };
  // "-0" compares equal to zero, so its number is dropped like that of "0". NaN is not equal to
  // zero, so it is written and reads as true, but JSON has no NaN and the number becomes null.
  const struct {
    const char* raw;
    const char* json;
  } cases[] = {
      {"0", R"({"deviceId":"d","property":"p","raw":"0","hasNum":true,"hasBool":true})"},
      {"-0", R"({"deviceId":"d","property":"p","raw":"-0","hasNum":true,"hasBool":true})"},
      {"21,5", R"({"deviceId":"d","property":"p","raw":"21,5","num":21.5,"hasNum":true,"bool":true,"hasBool":true})"},
      {"1e3", R"({"deviceId":"d","property":"p","raw":"1e3","num":1000,"hasNum":true,"bool":true,"hasBool":true})"},
      {"nan", R"({"deviceId":"d","property":"p","raw":"nan","num":null,"hasNum":true,"bool":true,"hasBool":true})"},
      {"off", R"({"deviceId":"d","property":"p","raw":"off","hasNum":false,"hasBool":true})"},
      {"ON", R"({"deviceId":"d","property":"p","raw":"ON","hasNum":false,"bool":true,"hasBool":true})"},
      {"abc", R"({"deviceId":"d","property":"p","raw":"abc","hasNum":false,"hasBool":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_time(to_json(parse("d", "p", c.raw))), c.json) << c.raw;

  ValueStore s;
  // This first report only supplies the "prev" part of the event below.
  s.set("d", "p", "on");
  EXPECT_EQ(without_time(to_json(s.set("d", "p", "2"))),
            R"({"deviceId":"d","property":"p","raw":"2","num":2,"hasNum":true,"bool":true,"hasBool":true,)"
            R"("prev":{"deviceId":"d","property":"p","raw":"on","hasNum":false,"bool":true,"hasBool":true},)"
            R"("changed":true,"first":false})");
}

}  // namespace
}  // namespace dororiruvi::state

namespace dororiruvi::engine {
namespace {

TEST(Msg, Readings) {
  const Msg on = new_msg("on");
  EXPECT_EQ(on.reading.truth, true);
  EXPECT_FALSE(on.reading.number);
  const Msg zero = new_msg("0");
  EXPECT_EQ(zero.reading.number, 0);
  EXPECT_EQ(zero.reading.truth, false);
  EXPECT_EQ(new_msg("21,5").reading.number, 21.5);
  const Msg padded = new_msg(" 7 ");
  EXPECT_EQ(padded.payload, " 7 ");
  EXPECT_EQ(padded.reading.number, 7);
  // The || asks whether an optional holds something, not what it holds, so even a reading of false
  // would fail here.
  EXPECT_FALSE(new_msg("abc").reading.number || new_msg("abc").reading.truth);
  EXPECT_FALSE(new_msg("").reading.number || new_msg("").reading.truth);
  EXPECT_STREQ(bool_payload(true), "True");
  EXPECT_STREQ(bool_payload(false), "False");
}

TEST(Msg, FromValueAndWithPayloadKeepTheDevice) {
  Msg m = msg_from_value(state::parse("relay_1", "State", "1"));
  EXPECT_EQ(m.device_id, "relay_1");
  EXPECT_EQ(m.reading.truth, true);
  m.vars["k"] = "v";
  m.origin = "Кнопка";
  // The reading is worked out anew from "off": the number 1 that came with the old payload must
  // not linger, while device, property, origin and time carry over.
  const Msg w = with_payload(m, "off");
  EXPECT_EQ(w.device_id, "relay_1");
  EXPECT_EQ(w.property, "State");
  EXPECT_EQ(w.origin, "Кнопка");
  EXPECT_EQ(w.at, m.at);
  EXPECT_EQ(w.reading.truth, false);
  EXPECT_FALSE(w.reading.number);
  // Without a source message the payload alone supplies the reading.
  EXPECT_EQ(with_payload(nullptr, "5").reading.number, 5);

  // Copies must own their variables, so that a change in one does not leak into another.
  Msg copy = m;
  copy.vars["extra"] = "1";
  EXPECT_FALSE(m.vars.contains("extra"));
}

}  // namespace
}  // namespace dororiruvi::engine

namespace dororiruvi::state {
namespace {

TEST(Json, WrittenTextIsTheTreeText) {
  // Numbers of every form, escapes, markup and broken UTF-8 come out as the tree writes them.
  for (const char* raw : {"21,5", "-0", "1e300", "0.1", "9007199254740993", "on", "Open", "<b>&\"q\"\\",
                          "tab\there\x01\x7f", "bad \xff byte", "", " 7 "}) {
    // append_json builds the text directly and must match the tree byte for byte, so a change to
    // one form needs the same change in the other. The names hold markup and a slash so that
    // escaping is tested outside the raw text too.
    Value v = parse("dev<1>", "State/sub", raw);
    std::string text;
    append_json(text, v);
    EXPECT_EQ(text, json_text(to_json(v))) << raw;
  }
}

TEST(Store, UnlistedDevicesAreBounded) {
  ValueStore s;
  s.set_max_unlisted(2);
  const std::string_view listed[] = {"lamp"};
  EXPECT_EQ(s.set_listed(listed), 0u);
  ASSERT_TRUE(s.set_bounded("ghost_1", "State", "1"));
  ASSERT_TRUE(s.set_bounded("ghost_2", "State", "1"));
  // Full: a third made-up id is refused, while held and listed devices go on as before.
  EXPECT_FALSE(s.set_bounded("ghost_3", "State", "1"));
  EXPECT_FALSE(s.get("ghost_3", "State"));
  // The limit counts devices, not values, so a held device may add properties even when the store
  // is full.
  EXPECT_TRUE(s.set_bounded("ghost_1", "Other", "2"));
  const auto lamp = s.set_bounded("lamp", "State", "on");
  ASSERT_TRUE(lamp);
  EXPECT_TRUE(lamp->first);
  // Four values from three devices: two of ghost_1, one each of ghost_2 and lamp.
  EXPECT_EQ(s.snapshot().size(), 4u);

  // A new configuration lists ghost_1: room for one more.
  const std::string_view now_listed[] = {"ghost_1"};
  // Each call replaces the whole list, so lamp loses its place in it as ghost_1 gains one. Two
  // unlisted devices fit the limit of 2, and nothing is forgotten.
  EXPECT_EQ(s.set_listed(now_listed), 0u);  // lamp and ghost_2 are the two unlisted now
  EXPECT_FALSE(s.set_bounded("ghost_3", "State", "1"));
  EXPECT_EQ(s.set_listed({}), 1u);  // three unlisted, one of them forgotten
  // Device ids are gathered in a set because ghost_1 holds two values; the number of values left
  // depends on which device was forgotten.
  std::set<std::string> held;
  for (const Value& v : s.snapshot()) held.insert(v.device_id);
  EXPECT_EQ(held.size(), 2u);
  s.set_max_unlisted(3);
  EXPECT_TRUE(s.set_bounded("ghost_3", "State", "1"));
}

}  // namespace
}  // namespace dororiruvi::state
