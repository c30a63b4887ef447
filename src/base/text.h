#pragma once
// Text helpers shared by every component: the quoting and number forms that user-visible
// texts use, and a small printf-like formatter for the service's message patterns.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace dororiruvi {

// Double-quoted with backslash escapes; printable Unicode is kept as it is, bytes that are
// not valid UTF-8 become \xNN.
std::string quote(std::string_view s);

// The shortest plain decimal that reads back as exactly the same double, never in exponent
// form: 1.5, 100, 0.000001, -0.25. NaN and infinities are "NaN", "+Inf", "-Inf".
std::string format_num(double v);

// The general form used by %v of a float: shortest round-trip digits, exponent form for very
// large or small magnitudes (1e+21, 1e-07).
std::string format_general(double v);

// Lets unordered maps keyed by std::string be searched with a string_view, no copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::string_view trim_space(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 bytes of a code point.
void append_utf8(std::string& out, char32_t r);

// The ASCII letters and digits and "-._~": the bytes a URL never needs to escape.
bool is_unreserved_byte(unsigned char b);
// Every byte for which keep(byte) is false written as "%XX" (uppercase hex digits), the others
// as they are.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char));

namespace detail {
struct FormatArg {
  enum class Kind { Text, Int, Uint, Float, Bool } kind;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};
std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t n);

inline FormatArg to_arg(std::string_view s) { return {FormatArg::Kind::Text, s}; }
inline FormatArg to_arg(const std::string& s) { return {FormatArg::Kind::Text, s}; }
inline FormatArg to_arg(const char* s) { return {FormatArg::Kind::Text, s}; }
inline FormatArg to_arg(const Error& e) { return {FormatArg::Kind::Text, e.text()}; }
inline FormatArg to_arg(bool b) {
  FormatArg a{FormatArg::Kind::Bool, {}};
  a.b = b;
  return a;
}
template <class T>
  requires std::is_floating_point_v<T>
FormatArg to_arg(T v) {
  FormatArg a{FormatArg::Kind::Float, {}};
  a.f = static_cast<double>(v);
  return a;
}
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
FormatArg to_arg(T v) {
  FormatArg a{FormatArg::Kind::Int, {}};
  a.i = v;
  return a;
}
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
FormatArg to_arg(T v) {
  FormatArg a{FormatArg::Kind::Uint, {}};
  a.u = v;
  return a;
}
}  // namespace detail

// Fills a pattern in the style of the service's texts: %s and %v (plain text, numbers in
// their general form), %d (integer), %q (quote()), %w (an Error's text), %% (a percent sign).
template <class... Args>
std::string textf(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::format_args(pattern, nullptr, 0);
  } else {
    const detail::FormatArg list[] = {detail::to_arg(args)...};
    return detail::format_args(pattern, list, sizeof...(Args));
  }
}

}  // namespace dororiruvi
