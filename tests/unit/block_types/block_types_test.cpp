/*
 * Checks how a node's property JSON is read into typed values with fallbacks, how block types are
 * listed, looked up and built, and how specs and scenarios go to and from JSON. The reader tests
 * pass JSON text through node_with into read_props and query the resulting bag. The writing tests
 * compare whole strings, so key order, number format and left-out members are all part of what
 * they pin down. The parsing tests also check which inputs are refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/block_types.h"
#include "model/scenario.h"

namespace dororiruvi::engine {
namespace {

class Nop : public Block {
 public:
  Outputs process(Runtime&, int, Msg&) override { return {}; }
};

// Empty text leaves props null, which differs from an empty object. Text that does not parse is
// stored as a JSON string holding that text, so "{broken" still yields a node, whose props are not
// an object.
model::Node node_with(std::string props_text, std::string type = "nop") {
  model::Node n;
  n.id = "n1";
  n.type = std::move(type);
  if (!props_text.empty()) {
    auto parsed = parse_json(props_text);
    n.props = std::make_shared<const Json>(parsed ? *parsed : Json(props_text));
  }
  return n;
}

TEST(Readers, ByFoundType) {
  const PropBag bag = read_props(node_with(R"({"t":"x","e":"","n":20,"f":0.5,"tiny":0.000001,"yes":true,"no":false,
    "pulse":"1,5","on":"on","two":"2","arr":[1],"obj":{},"null":null,
    "big":9223372036854775808,"max":18446744073709551615,"neg":-9223372036854775808})"));
  // Expected results with the fallbacks "def", -1 and false, so a cell equal to its fallback means
  // the value has no reading of that kind. JSON true reads as the text "True" and as a truth value
  // but gives no number, while the string "2" gives both the number 2 and true.
  const struct {
    const char* key;
    std::string str;
    double num;
    bool boolean;
  } cases[] = {
      {"t", "x", -1, false},        {"e", "def", -1, false},        {"n", "20", 20, false},
      {"f", "0.5", 0.5, false},     {"tiny", "0.000001", 0.000001, false},
      {"yes", "True", -1, true},    {"no", "False", -1, false},     {"pulse", "1,5", 1.5, true},
      {"on", "on", -1, true},       {"two", "2", 2, true},          {"arr", "def", -1, false},
      {"obj", "def", -1, false},    {"null", "def", -1, false},     {"missing", "def", -1, false},
      // Integers from 2^63 on are unsigned in the reader and must not come out negative.
      {"big", "9223372036854775808", 9223372036854775808.0, false},
      {"max", "18446744073709551615", 18446744073709551615.0, false},
      {"neg", "-9223372036854775808", -9223372036854775808.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(bag, c.key, "def"), c.str) << c.key;
    EXPECT_DOUBLE_EQ(num(bag, c.key, -1), c.num) << c.key;
    EXPECT_EQ(boolean(bag, c.key, false), c.boolean) << c.key;
  }
  // The table's false for "n" could equally be the fallback. Asking again with true as the
  // fallback shows that it was.
  EXPECT_TRUE(boolean(bag, "n", true));  // a JSON number is not a truth value
  EXPECT_EQ(list(bag, "arr").size(), 1u);
  EXPECT_TRUE(list(bag, "obj").empty());
}

TEST(Readers, PropsThatAreNotAnObjectReadAsDefaults) {
  // An array, a string, and broken text that node_with turns into a string.
  for (const char* text : {"[1,2]", "\"text\"", "{broken"}) {
    const PropBag bag = read_props(node_with(text));
    EXPECT_EQ(str(bag, "x", "d"), "d") << text;
  }
  EXPECT_TRUE(read_props(node_with("")).empty());
}

TEST(BlockTypes, OrderReplacementAndUnknownTypes) {
  BlockTypes r;
  auto make = [](const model::Node&) -> Result<std::unique_ptr<Block>> { return std::make_unique<Nop>(); };
  // "b" goes in before "a" so that the listing shows order of registration, not of the alphabet.
  // The order member counts from 0, so "a" gets 1.
  r.register_type(BlockTypeInfo{.type = "b", .title = "B", .category = "action"}, make);
  r.register_type(BlockTypeInfo{.type = "a", .title = "A", .category = "trigger", .inputs = 0}, make);
  const auto specs = r.specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].type, "b");
  EXPECT_EQ(specs[1].order, 1);
  ASSERT_NE(r.spec_of("a"), nullptr);
  EXPECT_EQ(r.spec_of("zzz"), nullptr);
  EXPECT_TRUE(r.build(node_with("", "a")));
  // The quote inside the type name must come out escaped in the error text.
  const auto bad = r.build(node_with("", "no\"pe"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "неизвестный тип блока \"no\\\"pe\"");
}

TEST(SpecJson, EmptyMembersAreLeftOut) {
  BlockTypeInfo s{.type = "delay", .title = "Задержка", .category = "logic", .icon = "⏱", .accent = "#ffffff"};
  s.outputs.push_back({.title = "Выход"});
  // The untouched inputs member is still written, as 1; only empty members drop out.
  EXPECT_EQ(json_text(to_json(s)),
            R"({"type":"delay","title":"Задержка","category":"logic","icon":"⏱","accent":"#ffffff","inputs":1,"outputs":[{"title":"Выход"}]})");
  // default_json holds JSON text, so "500" is written as the number 500 and not as a quoted
  // string.
  FieldSpec f{.key = "ms", .title = "Пауза", .type = "duration", .default_json = "500", .unit = "мс"};
  EXPECT_EQ(json_text(to_json(f)), R"({"key":"ms","title":"Пауза","type":"duration","default":500,"unit":"мс"})");
}

}  // namespace
}  // namespace dororiruvi::engine

namespace dororiruvi::model {
namespace {

TEST(ScenarioJson, RoundTripWithOmissions) {
  const std::string text =
      R"({"id":"s1","name":"Свет","enabled":true,"nodes":[{"id":"a","type":"manual","x":100,"y":20.5},)"
      R"({"id":"b","type":"debug","name":"Лог","x":0,"y":0,"props":{"z":1,"a":[true,null]}}],"wires":null})";
  const auto s = parse_scenario(text);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->nodes.size(), 2u);
  // A node without a props key keeps a null pointer, which is why the key does not reappear in the
  // output.
  EXPECT_FALSE(s->nodes[0].props);
  EXPECT_EQ(json_text(to_json(*s)), text);  // no description, no updatedAt, null wires, props as given

  Scenario empty;
  EXPECT_EQ(json_text(to_json(empty)), R"({"id":"","name":"","enabled":false,"nodes":null,"wires":null})");

  Scenario copy = *s;
  copy.nodes.clear();
  EXPECT_EQ(s->nodes.size(), 2u);
}

TEST(ScenarioJson, WrongTypesAreRefused) {
  // A port or version beyond int is refused, not wrapped onto 0 (2^32) or another port.
  for (const char* text : {R"({"id":5})", R"({"nodes":{}})", R"({"nodes":[{"x":"1"}]})", R"([1])",
                           R"({"wires":[{"from":{"port":"0"}}]})", R"({"wires":[{"from":{"port":4294967296}}]})",
                           R"({"wires":[{"to":{"port":4294967297.0}}]})", R"({"wires":[{"to":{"port":1e300}}]})",
                           R"({"wires":[{"to":{"port":-2147483649}}]})"}) {
    EXPECT_FALSE(parse_scenario(text)) << text;
  }
  // The version has the same int limit as a port. A null scenarios member is accepted and reads as
  // an empty list.
  EXPECT_FALSE(parse_bundle(R"({"version":4294967296,"scenarios":null})"));
  const auto b = parse_bundle(R"({"version":1,"scenarios":null})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->scenarios.empty());
}

}  // namespace
}  // namespace dororiruvi::model
