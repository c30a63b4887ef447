/*
 * Builds and takes apart the texts the service works with: quoting, number forms, trimming,
 * splitting, percent-encoding and UTF-8. decode_utf8() is the one judge of valid UTF-8, so quote()
 * and is_valid_utf8() agree on what counts as a bad byte. format_args() does the work behind
 * textf(), handing floats to format_general() and %q arguments to quote(). Nothing here keeps
 * state between calls.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace dororiruvi {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  // The caller guarantees i < s.size(). out is written only on success.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below
  // within s.
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then 0x20AC,
  // the euro sign.
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 AF decodes to 0x2F, which fits in one byte and so may not take
  // two. Surrogates and values past the last code point are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD) return false;                     // soft hyphen
  if (c >= 0x200B && c <= 0x200F) return false;    // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;    // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;    // private use
  // The mask matches the last two code points of every plane, U+1FFFE as well as U+FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;         // non-characters
  return true;
}

// Writes exactly `digits` digits with leading zeros, so 0x0B with two digits gives "0b"; bits
// above them are dropped.
void append_hex(std::string& out, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      // Only one byte is skipped, so a valid character right after a broken one is still found and
      // kept.
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out += "\\x";
          append_hex(out, static_cast<unsigned>(c), 2);
        } else if (c <= 0xFFFF) {
          out += "\\u";
          append_hex(out, static_cast<unsigned>(c), 4);
        } else {
          out += "\\U";
          append_hex(out, static_cast<unsigned>(c), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string format_num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest plain forms, of doubles near 1e-308, take some 327 characters, so to_chars cannot
  // run out of room and its error code is not looked at.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string format_general(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The shortest scientific form tells the digits and the decimal exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto epos = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(epos + 1)));
  // Plain form covers exponents -4 to 20: 0.0001 and 100000000000000000000 stay plain, while
  // 0.00001 becomes 1e-05 and the next power of ten up becomes 1e+21.
  if (exp < -4 || exp >= 21) {
    std::string out(sci.substr(0, epos));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  return format_num(v);
}

std::string_view trim_space(std::string_view s) {
  // The result is a view into the caller's text and lives no longer than that text.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // Unicode white space that shows up in pasted texts: NBSP (U+00A0) and NEL (U+0085).
  for (bool again = true; again;) {
    // Removing one kind of space can uncover the other, as in NBSP, blank, NBSP, so the passes
    // repeat until one removes nothing.
    again = false;
    if (s.starts_with("\xC2\xA0") || s.starts_with("\xC2\x85")) s.remove_prefix(2), again = true;
    if (s.ends_with("\xC2\xA0") || s.ends_with("\xC2\x85")) s.remove_suffix(2), again = true;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1), again = true;
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1), again = true;
  }
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are left alone, so UTF-8 text stays intact and the locale plays no part.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_unreserved_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative, and b >> 4 would then index before kHex. Multi-byte characters
    // are escaped byte by byte: é becomes %C3%A9.
    const auto b = static_cast<unsigned char>(ch);
    if (keep(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // find() matches an empty separator at position 0 without consuming anything, so the loop below
  // would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  // Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
  for (;;) {
    const auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
}

// r must be a real code point: surrogates and values above 0x10FFFF are not checked and would give
// invalid UTF-8.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Topics and values are mostly ASCII, which needs no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace detail {

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t n) {
  std::string out;
  out.reserve(pattern.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A percent sign at the very end has no verb and is written as it is.
    if (c != '%' || i + 1 >= pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = pattern[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A pattern with too few arguments still gives a text: "%d of %d" with only 3 gives "3 of
    // %!d(MISSING)". Surplus arguments are ignored.
    if (next >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    std::string text;
    switch (a.kind) {
      case FormatArg::Kind::Text: text.assign(a.text); break;
      case FormatArg::Kind::Int: text = std::to_string(a.i); break;
      case FormatArg::Kind::Uint: text = std::to_string(a.u); break;
      case FormatArg::Kind::Float: text = format_general(a.f); break;
      case FormatArg::Kind::Bool: text = a.b ? "true" : "false"; break;
    }
    // Only q changes the output; with any other letter the argument's own type decides its form.
    out += verb == 'q' ? quote(text) : text;
  }
  return out;
}

}  // namespace detail
}  // namespace dororiruvi
