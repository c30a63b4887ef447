#include "state/reading.h"

#include <charconv>
#include <limits>
#include <string>

#include "base/text.h"

namespace dororiruvi::state {
namespace {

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
  const std::string lower = to_lower_ascii(body);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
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
  const std::string w = to_lower_ascii(t);
  if (w == "1" || w == "on" || w == "true") {
    r.truth = true;
  } else if (w == "0" || w == "off" || w == "false") {
    r.truth = false;
  }
  std::string dotted(t);
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  r.number = parse_float(dotted);
  if (r.number && !r.truth) r.truth = *r.number != 0;
  return r;
}

}  // namespace dororiruvi::state
