/*
 * Converts scenarios between their structs and JSON, in both directions. Writing and reading
 * follow the same nesting: a bundle goes through its scenarios, a scenario through its nodes and
 * wires, a wire through its two endpoints. Reading checks that a value is an object before
 * touching its members, and the first failure is passed straight up, so a caller gets a whole
 * document or an error. The text parsers only add the parsing step in front of the JSON readers.
 * The depth check goes the other way: it writes a scenario out and measures the result.
 */
#include "model/scenario.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dororiruvi::model {
namespace {

// Lists may be null (that is how empty lists are written) or absent.
Result<const Json*> optional_array(const Json& j, std::string_view key) {
  const auto it = j.find(key);
  // A null pointer here is a successful result meaning "no items", which is why callers test the
  // pointer after DR_TRY has dealt with the error.
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    return fail(textf("поле %q: ожидался массив, получено %s", key, json_type_name(*it)), ErrorKind::Invalid);
  }
  // Points into j and owns nothing, so it may be used only while j is alive and unchanged.
  return &*it;
}

// A list member: null when empty, as the documents have always written it.
template <class T>
Json list_or_null(const std::vector<T>& items) {
  // nullptr becomes JSON null; falling through with no items would write [] instead.
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

Json endpoint_json(const Endpoint& e) { return Json{{"node", e.node}, {"port", e.port}}; }

Result<Endpoint> endpoint_from_json(const Json& j, std::string_view what) {
  DR_TRY_VOID(expect_object(j, what));
  Endpoint e;
  DR_TRY_VOID(read_members(j, "node", e.node, "port", e.port));
  return e;
}

}  // namespace

Json to_json(const Node& node) {
  Json j{{"id", node.id}, {"type", node.type}};
  if (!node.name.empty()) j["name"] = node.name;
  j["x"] = json_number(node.x);
  j["y"] = json_number(node.y);
  // Copies the settings into the output, so changing the returned JSON cannot reach the props that
  // copies of the node share.
  if (node.props) j["props"] = *node.props;
  return j;
}

Json to_json(const Wire& wire) {
  return Json{{"id", wire.id}, {"from", endpoint_json(wire.from)}, {"to", endpoint_json(wire.to)}};
}

Json to_json(const Scenario& s) {
  Json j{{"id", s.id}, {"name", s.name}};
  if (!s.description.empty()) j["description"] = s.description;
  j["enabled"] = s.enabled;
  j["nodes"] = list_or_null(s.nodes);
  j["wires"] = list_or_null(s.wires);
  if (s.updated_at != 0) j["updatedAt"] = s.updated_at;
  return j;
}

Json to_json(const Bundle& b) { return Json{{"version", b.version}, {"scenarios", list_or_null(b.scenarios)}}; }

Result<Node> node_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "блок"));
  Node n;
  DR_TRY_VOID(read_members(j, "id", n.id, "type", n.type, "name", n.name, "x", n.x, "y", n.y));
  const auto it = j.find("props");
  // The node gets its own copy and so outlives j. An explicit null counts as absent and is not
  // written back, while an empty object {} is kept and is.
  if (it != j.end() && !it->is_null()) n.props = std::make_shared<const Json>(*it);
  return n;
}

Result<Wire> wire_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "связь"));
  Wire w;
  DR_TRY_VOID(read_members(j, "id", w.id));
  // A wire without this end, or with null there, is accepted and keeps the default Endpoint: empty
  // node, port 0. Whether the node exists in the scenario is not checked here.
  if (const auto it = j.find("from"); it != j.end() && !it->is_null()) {
    w.from = DR_TRY(endpoint_from_json(*it, "поле \"from\""));
  }
  if (const auto it = j.find("to"); it != j.end() && !it->is_null()) {
    w.to = DR_TRY(endpoint_from_json(*it, "поле \"to\""));
  }
  return w;
}

Result<Scenario> scenario_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "сценарий"));
  Scenario s;
  DR_TRY_VOID(read_members(j, "id", s.id, "name", s.name, "description", s.description, "enabled", s.enabled));
  if (const Json* nodes = DR_TRY(optional_array(j, "nodes"))) {
    s.nodes.reserve(nodes->size());
    // One bad node fails the whole scenario; nodes already read are dropped with s.
    for (const auto& n : *nodes) s.nodes.push_back(DR_TRY(node_from_json(n)));
  }
  if (const Json* wires = DR_TRY(optional_array(j, "wires"))) {
    s.wires.reserve(wires->size());
    for (const auto& w : *wires) s.wires.push_back(DR_TRY(wire_from_json(w)));
  }
  s.updated_at = DR_TRY(json_get_int(j, "updatedAt"));
  return s;
}

Result<Bundle> bundle_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "набор сценариев"));
  Bundle b;
  // The version is stored as read and not compared with anything here, so a reader that depends on
  // it must check it.
  b.version = DR_TRY(json_get_int32(j, "version"));
  if (const Json* list = DR_TRY(optional_array(j, "scenarios"))) {
    b.scenarios.reserve(list->size());
    for (const auto& s : *list) b.scenarios.push_back(DR_TRY(scenario_from_json(s)));
  }
  return b;
}

namespace {

// Levels of arrays and objects, the value itself counted: {} is 1, {"a":[1]} is 2. The values
// measured were read within kMaxJsonDepth, so the recursion is bounded.
int nesting(const Json& j) {
  // Scalars add no level, but an empty array or object still counts as 1, because the loop is
  // skipped and 1 is added.
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, nesting(child));
  return deepest + 1;
}

}  // namespace

Result<void> check_scenario_depth(const Scenario& scenario) {
  // Measures the written form, which includes the levels that the node list and the nodes add
  // around the props. A scenario whose one node has props {} measures 4: props 1, node 2, list 3,
  // scenario 4. Exactly kMaxScenarioDepth still passes.
  if (nesting(to_json(scenario)) > kMaxScenarioDepth) {
    return fail(textf("сценарий вложен слишком глубоко: больше %d уровней", kMaxScenarioDepth), ErrorKind::Invalid);
  }
  return {};
}

Result<Scenario> parse_scenario(std::string_view text) {
  const Json j = DR_TRY(parse_json(text));
  // The result holds its own strings and props, so neither j nor the text has to outlive this
  // call.
  return scenario_from_json(j);
}

Result<Bundle> parse_bundle(std::string_view text) {
  const Json j = DR_TRY(parse_json(text));
  return bundle_from_json(j);
}

}  // namespace dororiruvi::model
