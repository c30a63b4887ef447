/*
 * Keeps the table of block types, writes its catalogue as JSON, and reads the settings of a
 * scenario node. Registration stores a description together with a factory; specs() lists the
 * descriptions, and build() picks the factory by the node's type. The typed readers at the end
 * work on the bag from read_props() and share one lookup, so a missing or null setting gives the
 * caller's fallback, or an empty list.
 */
#include "engine/block_types.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "state/reading.h"

namespace dororiruvi::engine {

Json to_json(const Option& o) { return Json{{"value", o.value}, {"title", o.title}}; }

Json to_json(const PortSpec& p) {
  Json j{{"title", p.title}};
  if (!p.hint.empty()) j["hint"] = p.hint;
  return j;
}

Json to_json(const FieldSpec& f) {
  Json j{{"key", f.key}, {"title", f.title}, {"type", f.type}};
  // Json::parse throws on malformed text, so a string default must carry its own quotes.
  if (!f.default_json.empty()) j["default"] = Json::parse(f.default_json);
  if (!f.options.empty()) {
    Json& opts = j["options"] = Json::array();
    for (const auto& o : f.options) opts.push_back(to_json(o));
  }
  if (!f.depends_on.empty()) j["dependsOn"] = f.depends_on;
  if (!f.placeholder.empty()) j["placeholder"] = f.placeholder;
  if (!f.hint.empty()) j["hint"] = f.hint;
  if (!f.show_if.empty()) j["showIf"] = f.show_if;
  if (f.writable) j["writable"] = true;
  if (!f.unit.empty()) j["unit"] = f.unit;
  if (!f.slugs.empty()) j["slugs"] = f.slugs;
  return j;
}

Json to_json(const BlockTypeInfo& s) {
  Json j{{"type", s.type}, {"title", s.title}, {"category", s.category}, {"icon", s.icon}, {"accent", s.accent}};
  if (!s.hint.empty()) j["hint"] = s.hint;
  j["inputs"] = s.inputs;
  // Written even when empty, unlike the fields below.
  Json& outs = j["outputs"] = Json::array();
  for (const auto& p : s.outputs) outs.push_back(to_json(p));
  if (!s.fields.empty()) {
    Json& fields = j["fields"] = Json::array();
    for (const auto& f : s.fields) fields.push_back(to_json(f));
  }
  return j;
}

void BlockTypes::register_type(BlockTypeInfo spec, Factory make) {
  // The counter also advances on a replacement. Registering A, B, A leaves A first in entries_ but
  // with order 2, so specs() lists B before A.
  spec.order = registered_++;
  ++revision_;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.spec.type == spec.type; });
  if (it != entries_.end()) {
    *it = Entry{std::move(spec), std::move(make)};
  } else {
    entries_.push_back(Entry{std::move(spec), std::move(make)});
  }
}

std::vector<BlockTypeInfo> BlockTypes::specs() const {
  std::vector<BlockTypeInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.spec);
  std::stable_sort(out.begin(), out.end(), [](const BlockTypeInfo& a, const BlockTypeInfo& b) { return a.order < b.order; });
  return out;
}

const BlockTypeInfo* BlockTypes::spec_of(std::string_view type) const {
  for (const auto& e : entries_) {
    // Points into entries_, so it holds only until the next register_type() or clear().
    if (e.spec.type == type) return &e.spec;
  }
  return nullptr;
}

Result<std::unique_ptr<Block>> BlockTypes::build(const model::Node& node) const {
  for (const auto& e : entries_) {
    if (e.spec.type == node.type) return e.make(node);
  }
  return fail(textf("неизвестный тип блока %q", node.type), ErrorKind::NotFound);
}

void BlockTypes::clear() {
  entries_.clear();
  registered_ = 0;
  // Raised, not reset, so a runtime built before the clear does not match a refilled table.
  ++revision_;
}

BlockTypes& block_types() {
  static BlockTypes instance;
  return instance;
}

PropBag read_props(const model::Node& node) {
  if (node.props && node.props->is_object()) return *node.props;
  return Json::object();
}

namespace {
// g++ 12 at -O3 inlines the JSON library's object lookup and then reports a null dereference
// inside it that cannot happen after is_object() (a -Wnull-dereference false positive of g++ 12).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
const Json* lookup(const PropBag& bag, std::string_view key) {
  if (!bag.is_object()) return nullptr;
  const auto it = bag.find(key);
  // An explicit null counts as missing. The pointer returned below lives only as long as the bag.
  if (it == bag.end() || it->is_null()) return nullptr;
  return &*it;
}
#pragma GCC diagnostic pop
}  // namespace

std::string str(const PropBag& bag, std::string_view key, std::string_view fallback) {
  const Json* v = lookup(bag, key);
  if (!v) return std::string(fallback);
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // An empty string also gives the fallback, so callers cannot tell a blank setting from an
    // absent one.
    return s.empty() ? std::string(fallback) : s;
  }
  // Unsigned first: nlohmann counts an unsigned number as an integer too, and 2^63 and above
  // would come out negative.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) return format_num(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  return std::string(fallback);
}

double num(const PropBag& bag, std::string_view key, double fallback) {
  const Json* v = lookup(bag, key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    // Numbers typed as text are accepted; text that read_text finds no number in gives the
    // fallback.
    return state::read_text(v->get_ref<const std::string&>()).number.value_or(fallback);
  }
  return fallback;
}

bool boolean(const PropBag& bag, std::string_view key, bool fallback) {
  const Json* v = lookup(bag, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    return state::read_text(v->get_ref<const std::string&>()).truth.value_or(fallback);
  }
  // Numbers land here as well: a setting of 1 is not taken as true but gives the fallback.
  return fallback;
}

std::vector<Json> list(const PropBag& bag, std::string_view key) {
  const Json* v = lookup(bag, key);
  if (!v || !v->is_array()) return {};
  return std::vector<Json>(v->begin(), v->end());
}

}  // namespace dororiruvi::engine
