#include "state/reading.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace dororiruvi::state {
namespace {

// Whether `s` is the lower-case ASCII `word` in any case. Every value and message is read
// here, so no lowered copy is made.
bool is_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Strict decimal syntax: optional sign, digits with an optional point, optional exponent;
// also the words Inf/Infinity/NaN that a float parser accepts.
std::optional<double> parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (is_word(body, "inf") || is_word(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (is_word(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // Most values are short whole numbers, which are exact as doubles up to 15 digits: read
  // without the general parser, with the same result.
  if (body.size() <= 15) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      whole = whole * 10 + static_cast<std::uint64_t>(body[i] - '0');
    }
    if (i == body.size()) {
      const auto v = static_cast<double>(whole);
      return negative ? -v : v;
    }
  }
  double v = 0;
  const char* end = body.data() + body.size();
  const auto r = std::from_chars(body.data(), end, v, std::chars_format::general);
  if (r.ptr != end || r.ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

Reading read_text(std::string_view raw) {
  Reading r;
  const std::string_view t = trim_space(raw);
  if (t == "1" || is_word(t, "on") || is_word(t, "true")) {
    r.truth = true;
  } else if (t == "0" || is_word(t, "off") || is_word(t, "false")) {
    r.truth = false;
  }
  if (t.find(',') == std::string_view::npos) {
    r.number = parse_float(t);
  } else {
    std::string dotted(t);
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    r.number = parse_float(dotted);
  }
  if (r.number && !r.truth) r.truth = *r.number != 0;
  return r;
}

}  // namespace dororiruvi::state
