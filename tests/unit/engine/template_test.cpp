#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/runtime.h"
#include "engine/template.h"
#include "unit/engine/recording_env.h"

namespace dororiruvi::engine {
namespace {

using testing::RecordingEnv;
using testing::ScenarioBuilder;

TEST(Expand, Placeholders) {
  testing::register_test_blocks();
  RecordingEnv env;
  env.names["lamp1"] = "Лампа";
  auto rt = compile(ScenarioBuilder("s1", "Дом").s, env);
  ASSERT_TRUE(rt.has_value());

  Msg dev = msg_from_value(state::parse("lamp1", "State", "21"));
  dev.origin = "Датчик";
  dev.vars["status"] = "200";
  dev.vars["from"] = "10.0.0.2:5000";
  Msg plain = new_msg("21");
  Msg unknown = msg_from_value(state::parse("zz9", "State", "1"));
  Msg nested = new_msg("{var:k}");
  nested.vars["k"] = "v";

  const struct {
    const char* tmpl;
    const Msg* msg;
    const char* want;
  } cases[] = {
      {"{device}: {value}", &dev, "Лампа: 21"},
      {"{device}: {value}", &plain, ": 21"},
      {"{device}", &unknown, "zz9"},
      {"{id}/{property} {payload} {origin} {scenario} {from}", &dev, "lamp1/State 21 Датчик Дом 10.0.0.2:5000"},
      {"код {var:status}, {var:missing}", &dev, "код 200, {var:missing}"},
      {"{from}", &plain, ""},
      {"без подстановок", &dev, "без подстановок"},
      {"{unknown} {value", &dev, "{unknown} {value"},
      {"{{value}}", &dev, "{21}"},
      {"", &dev, ""},
      {"{value}", nullptr, "{value}"},
      {"{value}", &nested, "v"},  // text inserted by the first phase is subject to the second
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.tmpl, **rt, c.msg), c.want) << c.tmpl;

  const std::string clock = expand("{time} {date}", **rt, plain);
  const std::string shape = "00:00:00 00.00.0000";  // 0 stands for any digit
  ASSERT_EQ(clock.size(), shape.size()) << clock;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') {
      EXPECT_TRUE(clock[i] >= '0' && clock[i] <= '9') << clock;
    } else {
      EXPECT_EQ(clock[i], shape[i]) << clock;
    }
  }
}

TEST(Compare, Operators) {
  const struct {
    const char* op;
    const char* payload;
    const char* operand;
    bool want;
  } cases[] = {
      {"eq", "21.0", "21", true},   {"", "21", "21,0", true},       {"==", "ON", "on", true},
      {"eq", " Вкл ", "вКЛ", true}, {"eq", "abc", "abd", false},    {"eq", "1", "on", false},
      {"ne", "ON", "on", false},    {"!=", "1", "2", true},         {"ne", "a", "b", true},
      {"gt", "abc", "1", false},    {">", "5", "4", true},          {"gt", "4", "4", false},
      {"<", "abc", "1", false},     {"lt", "3", "4", true},         {"<=", "4", "4", true},
      {"lte", "5", "4", false},     {">=", "4", "4", true},         {"gte", "3", "x", false},
      {"istrue", "1", "", true},    {"istrue", "maybe", "", false}, {"isfalse", "maybe", "", false},
      {"isfalse", "off", "x", true}, {"istrue", "0", "", false},    {"contains", "Привет Мир", "мир", true},
      {"contains", "abc", "", true}, {"contains", "abc", "d", false}, {"like", "a", "a", false},
  };
  for (const auto& c : cases) {
    const Msg m = new_msg(c.payload);
    EXPECT_EQ(compare(c.op, m, c.operand), c.want) << c.op << " " << c.payload << " " << c.operand;
  }
  EXPECT_FALSE(compare("eq", nullptr, ""));
}

TEST(Data, EncodeDecodeAndErrors) {
  const struct {
    const char* text;
    const char* format;
    std::string want;
  } good[] = {
      {"01 02-ff:0A", "hex", std::string("\x01\x02\xff\x0a", 4)},
      {"\t00\r\n", "hex", std::string(1, '\0')},
      {"", "hex", ""},
      {" aGVsbG8= ", "base64", "hello"},
      {"aGk=", "base64", "hi"},
      {"aGVs\nbG8=", "base64", "hello"},
      {"abc\\n", "text", "abc\\n"},
      {"x", "", "x"},
  };
  for (const auto& c : good) {
    auto got = encode_data(c.text, c.format);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  const struct {
    const char* text;
    const char* format;
    const char* prefix;
  } bad[] = {
      {"abc", "hex", "не разобрать шестнадцатеричные данные: "},
      {"0g", "hex", "не разобрать шестнадцатеричные данные: "},
      {"aGVsbG8", "base64", "не разобрать base64: "},
      {"aG=k", "base64", "не разобрать base64: "},
      {"a!==", "base64", "не разобрать base64: "},
  };
  for (const auto& c : bad) {
    auto got = encode_data(c.text, c.format);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
    EXPECT_GT(got.error().text().size(), std::string_view(c.prefix).size()) << "the cause follows the colon";
  }

  const std::string bytes("\x00\xff", 2);
  EXPECT_EQ(decode_data(bytes, "hex"), "00ff");
  EXPECT_EQ(decode_data("hello", "base64"), "aGVsbG8=");
  EXPECT_EQ(decode_data("hi", "base64"), "aGk=");
  EXPECT_EQ(decode_data("abc", "base64"), "YWJj");
  EXPECT_EQ(decode_data(bytes, "text"), bytes);
  for (const std::string& sample : {std::string(""), std::string("a"), std::string("\x00\x01\xfe", 3)}) {
    EXPECT_EQ(*encode_data(decode_data(sample, "base64"), "base64"), sample);
    EXPECT_EQ(*encode_data(decode_data(sample, "hex"), "hex"), sample);
  }
}

TEST(Text, UnescapeAndValueForms) {
  EXPECT_EQ(unescape("\\r\\n\\0"), std::string("\r\n\0", 3));
  EXPECT_EQ(unescape("a\\tb\\x\\"), "a\tb\\x\\");
  EXPECT_EQ(unescape("\\\\n"), "\\\n");  // a doubled backslash is not special
  EXPECT_EQ(format_num(1e21), "1000000000000000000000");
  EXPECT_EQ(format_num(2.5), "2.5");
  EXPECT_EQ(format_num(0.1), "0.1");

  const auto doc = nlohmann::ordered_json::parse(R"([3, 2.5, "x", true, false, null, [1,"a"], {"b":1}])");
  const char* as_str_want[] = {"3", "2.5", "x", "True", "False", "", R"([1,"a"])", R"({"b":1})"};
  const char* value_want[] = {"3", "2.5", "x", "True", "False", "", "", ""};
  for (std::size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(as_str(doc[i]), as_str_want[i]) << i;
    EXPECT_EQ(value_to_string(doc[i]), value_want[i]) << i;
  }
}

}  // namespace
}  // namespace dororiruvi::engine
