#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/msg.h"
#include "state/state.h"

namespace dororiruvi::state {
namespace {

TEST(Parse, Readings) {
  const struct {
    const char* raw;
    bool has_num;
    double num;
    bool has_bool;
    bool boolean;
  } cases[] = {
      {"on", false, 0, true, true},
      {"ON", false, 0, true, true},
      {"  off ", false, 0, true, false},
      {"TRUE", false, 0, true, true},
      {"0", true, 0, true, false},
      {"1", true, 1, true, true},
      {"21,5", true, 21.5, true, true},
      {" 7 ", true, 7, true, true},
      {"0,5", true, 0.5, true, true},
      {"-3", true, -3, true, true},
      {"0.0", true, 0, true, false},
      {"1e3", true, 1000, true, true},
      {"1,234.5", false, 0, false, false},
      {"abc", false, 0, false, false},
      {"yes", false, 0, false, false},
      {"Open", false, 0, false, false},
      {"", false, 0, false, false},
      {"1e999", false, 0, false, false},
  };
  for (const auto& c : cases) {
    const Value v = parse("d", "p", c.raw);
    EXPECT_EQ(v.raw, c.raw);
    EXPECT_EQ(v.has_num, c.has_num) << c.raw;
    if (c.has_num) {
      EXPECT_DOUBLE_EQ(v.num, c.num) << c.raw;
    }
    EXPECT_EQ(v.has_bool, c.has_bool) << c.raw;
    if (c.has_bool) {
      EXPECT_EQ(v.boolean, c.boolean) << c.raw;
    }
  }
}

TEST(Store, FirstRepeatAndChange) {
  Store s;
  const Event first = s.set("t1", "Temp", "22.5");
  EXPECT_TRUE(first.first);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.prev);
  const Event repeat = s.set("t1", "Temp", "22.5");
  EXPECT_FALSE(repeat.first);
  EXPECT_FALSE(repeat.changed);
  ASSERT_TRUE(repeat.prev);
  EXPECT_EQ(repeat.prev->raw, "22.5");
  EXPECT_EQ(repeat.prev->at, first.value.at);
  EXPECT_TRUE(s.set("t1", "Temp", " 22.5").changed);  // untrimmed texts are compared
}

TEST(Store, CommandsAreFallbackOnly) {
  Store s;
  s.set_command("r1", "State", "1");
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

TEST(Store, PublishCallsSubscribersOutsideTheLock) {
  Store s;
  int calls = 0;
  s.subscribe([&](const Event& e) {
    ++calls;
    EXPECT_TRUE(s.get(e.value.device_id, e.value.property));  // would deadlock under the lock
  });
  s.publish(s.set("d", "p", "1"));
  EXPECT_EQ(calls, 1);
}

TEST(ValueJson, ZeroAndFalseAreOmitted) {
  const Json zero = to_json(parse("d", "p", "0"));
  EXPECT_FALSE(zero.contains("num"));
  EXPECT_TRUE(zero["hasNum"].get<bool>());
  EXPECT_FALSE(zero.contains("bool"));
  EXPECT_TRUE(zero["hasBool"].get<bool>());
  const Json on = to_json(parse("d", "p", "21.5"));
  EXPECT_EQ(on["num"].get<double>(), 21.5);
  EXPECT_TRUE(on["bool"].get<bool>());
  std::vector<std::string> keys;
  for (auto it = on.begin(); it != on.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "property", "raw", "num", "hasNum", "bool", "hasBool", "at"}));
}

}  // namespace
}  // namespace dororiruvi::state

namespace dororiruvi::engine {
namespace {

TEST(Msg, Readings) {
  const Msg on = new_msg("on");
  EXPECT_TRUE(on.boolean && on.has_bool);
  EXPECT_FALSE(on.has_num);
  const Msg zero = new_msg("0");
  EXPECT_TRUE(zero.has_num && zero.has_bool && !zero.boolean);
  EXPECT_EQ(new_msg("21,5").num, 21.5);
  const Msg padded = new_msg(" 7 ");
  EXPECT_EQ(padded.payload, " 7 ");
  EXPECT_EQ(padded.num, 7);
  EXPECT_FALSE(new_msg("abc").has_num || new_msg("abc").has_bool);
  EXPECT_FALSE(new_msg("").has_num || new_msg("").has_bool);
  EXPECT_STREQ(bool_payload(true), "True");
  EXPECT_STREQ(bool_payload(false), "False");
}

TEST(Msg, FromValueAndWithPayloadKeepTheDevice) {
  Msg m = msg_from_value(state::parse("relay_1", "State", "1"));
  EXPECT_EQ(m.device_id, "relay_1");
  EXPECT_TRUE(m.boolean);
  m.vars["k"] = "v";
  m.origin = "Кнопка";
  const Msg w = with_payload(m, "off");
  EXPECT_EQ(w.device_id, "relay_1");
  EXPECT_EQ(w.property, "State");
  EXPECT_EQ(w.origin, "Кнопка");
  EXPECT_EQ(w.at, m.at);
  EXPECT_FALSE(w.boolean);
  EXPECT_FALSE(w.has_num);
  EXPECT_EQ(with_payload(nullptr, "5").num, 5);

  Msg copy = m;
  copy.vars["extra"] = "1";
  EXPECT_FALSE(m.vars.contains("extra"));
}

}  // namespace
}  // namespace dororiruvi::engine
