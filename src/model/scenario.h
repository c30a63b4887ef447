#pragma once
// The scenario document: blocks on a canvas and the wires between their ports, in the one JSON
// form used by the store file, the export bundle and the API. Plain values: copying a Scenario
// is its Clone (new node and wire lists; block props are immutable and shared).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dororiruvi::model {

// A block's settings exactly as the editor sent them. Null when the node has none.
using PropsPtr = std::shared_ptr<const Json>;

struct Node {
  std::string id;
  std::string type;
  std::string name;  // written only when not empty
  double x = 0;
  double y = 0;
  PropsPtr props;  // written only when present
};

struct Endpoint {
  std::string node;
  int port = 0;
};

struct Wire {
  std::string id;
  Endpoint from;
  Endpoint to;
};

struct Scenario {
  std::string id;
  std::string name;
  std::string description;  // written only when not empty
  bool enabled = false;
  std::vector<Node> nodes;   // written as null when empty
  std::vector<Wire> wires;   // written as null when empty
  std::int64_t updated_at = 0;  // Unix ms; written only when not 0
};

// The export file and the store file.
struct Bundle {
  int version = 1;
  std::vector<Scenario> scenarios;
};

Json to_json(const Node& node);
Json to_json(const Wire& wire);
Json to_json(const Scenario& scenario);
Json to_json(const Bundle& bundle);

// Decoding takes null lists as empty, ignores unknown keys and refuses members of the wrong
// type with a text naming the member.
Result<Node> node_from_json(const Json& j);
Result<Wire> wire_from_json(const Json& j);
Result<Scenario> scenario_from_json(const Json& j);
Result<Bundle> bundle_from_json(const Json& j);

// The levels a bundle ({"scenarios":[ ... ]}) wraps around each scenario. A scenario may nest only
// as deep as still lets its bundle, the store file and the export alike, read back within
// kMaxJsonDepth; otherwise a save would be accepted that the next start cannot read.
inline constexpr int kBundleLevels = 2;
inline constexpr int kMaxScenarioDepth = kMaxJsonDepth - kBundleLevels;

// An error naming the bound when the scenario, as it is written, nests deeper than
// kMaxScenarioDepth.
Result<void> check_scenario_depth(const Scenario& scenario);

// Parses a whole text (a scenario or a bundle).
Result<Scenario> parse_scenario(std::string_view text);
Result<Bundle> parse_bundle(std::string_view text);

}  // namespace dororiruvi::model
