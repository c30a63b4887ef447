#pragma once
// The built-in help of every block type: what the block is for, how it behaves, what its
// settings and outputs mean, worked examples and pitfalls, in Russian for the person drawing
// scenarios. The texts are fixed at build time; the title, icon, accent and category come from
// the block registry when a record is handed out, so the help always matches the palette.
// Safe from any thread: the table is built once, on first use, and only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dororiruvi::engine {

struct HelpItem {
  std::string name;  // the field or output title as the editor shows it
  std::string text;
};

struct HelpExample {
  std::string title;
  std::vector<std::string> chain;  // the blocks in flow order with their key setting
  std::string text;
};

struct Help {
  std::string type;
  std::string title;
  std::string icon;
  std::string accent;
  std::string category;
  std::string summary;
  std::vector<std::string> how_it_works;
  std::vector<HelpItem> fields;
  std::vector<HelpItem> outputs;
  std::vector<HelpExample> examples;
  std::vector<std::string> notes;
};

// type, title, icon, accent, category, summary, then each list only when it is not empty.
Json to_json(const Help& help);

// The record of a block type with type set and, when the type is registered, the catalogue's
// title, icon, accent and category; nothing when the type has no help.
std::optional<Help> help_for(std::string_view type);

// Every type that has a help record, in no particular order.
std::vector<std::string> help_types();

}  // namespace dororiruvi::engine
