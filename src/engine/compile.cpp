// Building a runtime from a stored scenario, and telling when a stored scenario would build the
// same runtime again. Both read the same things: the document's blocks, settings and wires, and
// the table of block types; nothing else of the service.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/block_types.h"
#include "engine/runtime.h"
#include "runs/runs.h"

namespace dororiruvi::engine {

namespace {

constexpr int kMaxPorts = 1024;

bool same_props(const model::PropsPtr& a, const model::PropsPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool same_node(const model::Node& a, const model::Node& b) {
  return a.id == b.id && a.type == b.type && a.name == b.name && same_props(a.props, b.props);
}

bool same_wire(const model::Wire& a, const model::Wire& b) {
  return a.id == b.id && a.from.node == b.from.node && a.from.port == b.from.port && a.to.node == b.to.node &&
         a.to.port == b.to.port;
}

}  // namespace

Result<std::shared_ptr<Runtime>> compile(const model::Scenario& scenario, Env& env) {
  std::shared_ptr<Runtime> rt(new Runtime(scenario, env));
  const BlockTypes& reg = block_types();
  rt->types_revision_ = reg.revision();
  std::vector<std::vector<std::string>> watched;  // per slot, resolved once every id is known
  rt->nodes_.reserve(scenario.nodes.size());
  for (const model::Node& node : rt->scenario_.nodes) {
    auto built = reg.build(node);
    if (!built) return fail(Error(textf("блок %q: %w", node.id, built.error()), built.error().kind()));
    Runtime::NodeSlot slot;
    slot.id = node.id;
    slot.type = node.type;
    const BlockTypeInfo* spec = reg.spec_of(node.type);
    if (!node.name.empty()) {
      slot.name = node.name;
    } else if (spec != nullptr) {
      slot.name = spec->title;
    } else {
      slot.name = node.type;
    }
    slot.starts = spec != nullptr && spec->category == "trigger";
    slot.block = std::move(*built);
    slot.trigger = dynamic_cast<Trigger*>(slot.block.get());
    watched.push_back(slot.trigger != nullptr ? slot.trigger->watch() : std::vector<std::string>{});
    if (auto* timed = dynamic_cast<Timed*>(slot.block.get())) rt->timed_.push_back(timed);
    rt->index_.insert_or_assign(node.id, static_cast<int>(rt->nodes_.size()));
    rt->nodes_.push_back(std::move(slot));
  }
  // A later node with the same id replaces the earlier one everywhere it is looked up by id,
  // also in the watch lists the earlier one asked for.
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const int target = rt->index_.find(rt->nodes_[i].id)->second;
    for (const std::string& key : watched[i]) rt->watch_[key].push_back(target);
  }
  for (const model::Wire& wire : rt->scenario_.wires) {
    const int from = rt->index_of(wire.from.node);
    const int to = rt->index_of(wire.to.node);
    // No block has anywhere near kMaxPorts outputs; a wire numbered beyond could never carry
    // anything, and sizing the table after it would let a corrupt document exhaust memory.
    if (from < 0 || to < 0 || wire.from.port < 0 || wire.from.port >= kMaxPorts) continue;
    auto& outputs = rt->nodes_[static_cast<std::size_t>(from)].outputs;
    const auto port = static_cast<std::size_t>(wire.from.port);
    if (outputs.size() <= port) outputs.resize(port + 1);
    outputs[port].push_back(Runtime::Target{to, wire.to.port, wire.id});
  }
  for (Runtime::NodeSlot& slot : rt->nodes_) {
    std::vector<std::vector<std::string>> wires(slot.outputs.size());
    for (std::size_t port = 0; port < slot.outputs.size(); ++port) {
      for (const Runtime::Target& target : slot.outputs[port]) wires[port].push_back(target.wire_id);
    }
    slot.ref = runs::make_block(slot.id, slot.name, slot.type, std::move(wires));
  }
  rt->quick_ = std::none_of(rt->nodes_.begin(), rt->nodes_.end(), [](const Runtime::NodeSlot& slot) {
    const bool wired = std::any_of(slot.outputs.begin(), slot.outputs.end(),
                                   [](const std::vector<Runtime::Target>& targets) { return !targets.empty(); });
    return slot.block->waits(wired);
  });
  return rt;
}

bool Runtime::unchanged_by(const model::Scenario& stored) const {
  if (stop_called_.load() || types_revision_ != block_types().revision()) return false;
  const model::Scenario& built = scenario_;
  return built.id == stored.id && built.updated_at == stored.updated_at && built.enabled == stored.enabled &&
         built.name == stored.name && built.description == stored.description &&
         std::equal(built.nodes.begin(), built.nodes.end(), stored.nodes.begin(), stored.nodes.end(), same_node) &&
         std::equal(built.wires.begin(), built.wires.end(), stored.wires.begin(), stored.wires.end(), same_wire);
}

}  // namespace dororiruvi::engine
