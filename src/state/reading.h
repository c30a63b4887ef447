#pragma once
// The parser that turns a reported text into its numeric and truth readings, shared by device
// values, messages and property readers. A plain value; safe from any thread.

#include <optional>
#include <string_view>

namespace dororiruvi::state {

// The readings of a text: "1"/"on"/"true" and "0"/"off"/"false" (trimmed, any case) are truth
// words; a decimal number (with "," read as ".") gives a number and, without a word, the truth
// value "not zero". A text that is neither leaves the reading empty.
//
// Compare truth with `truth == true` / `truth == false`: a bare `if (truth)` only asks whether
// the text had a truth value at all.
struct Reading {
  std::optional<double> number;
  std::optional<bool> truth;
};
Reading read_text(std::string_view raw);

}  // namespace dororiruvi::state
