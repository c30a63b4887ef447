#pragma once
// The block types: one process-wide table from block type to its description (the catalogue
// the editor renders) and its factory. Filled once at start by register_all_blocks(), before any
// other thread runs, and only read afterwards, so it needs no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/block.h"
#include "model/scenario.h"

namespace dororiruvi::engine {

struct Option {
  std::string value;
  std::string title;
};

struct PortSpec {
  std::string title;
  std::string hint;  // left out when empty
};

// One setting of a block. Every key but key/title/type is left out of the JSON when empty.
struct FieldSpec {
  std::string key;
  std::string title;
  std::string type;
  std::string default_json;  // the default as JSON text ("500", "\"State\"", "true"); empty = none
  std::vector<Option> options;
  std::string depends_on;
  std::string placeholder;
  std::string hint;
  std::string show_if;
  bool writable = false;
  std::string unit;
  std::vector<std::string> slugs;
};

struct BlockTypeInfo {
  std::string type;
  std::string title;
  std::string category;  // trigger, condition, logic, action
  std::string icon;
  std::string accent;
  std::string hint;
  int inputs = 1;
  std::vector<PortSpec> outputs;
  std::vector<FieldSpec> fields;
  int order = 0;  // registration sequence; not sent
};

Json to_json(const Option& o);
Json to_json(const PortSpec& p);
Json to_json(const FieldSpec& f);
Json to_json(const BlockTypeInfo& s);

using Factory = std::function<Result<std::unique_ptr<Block>>(const model::Node& node)>;

class BlockTypes {
 public:
  // Sets spec.order to the number of types registered before; a repeated type replaces the
  // earlier registration.
  void register_type(BlockTypeInfo spec, Factory make);
  std::vector<BlockTypeInfo> specs() const;  // by registration order
  const BlockTypeInfo* spec_of(std::string_view type) const;
  // "неизвестный тип блока %q" for a type nobody registered.
  Result<std::unique_ptr<Block>> build(const model::Node& node) const;
  void clear();
  // Changes with every register_type() and clear(): a runtime built under another revision may
  // have blocks that the table would no longer make.
  std::uint64_t revision() const { return revision_; }

 private:
  struct Entry {
    BlockTypeInfo spec;
    Factory make;
  };
  std::vector<Entry> entries_;  // few dozen types: a linear scan beats hashing here
  int registered_ = 0;
  std::uint64_t revision_ = 0;
};

// The process-wide table of block types.
BlockTypes& block_types();

// The property bag of a node: its props when they are a JSON object, else empty.
using PropBag = Json;
PropBag read_props(const model::Node& node);

std::string str(const PropBag& bag, std::string_view key, std::string_view fallback);
double num(const PropBag& bag, std::string_view key, double fallback);
bool boolean(const PropBag& bag, std::string_view key, bool fallback);
// The elements of the array under the key; empty when missing or not an array.
std::vector<Json> list(const PropBag& bag, std::string_view key);

}  // namespace dororiruvi::engine
