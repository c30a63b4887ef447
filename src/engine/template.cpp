/*
 * Fills message templates, evaluates condition operators, converts between raw bytes and hex or
 * Base64 text, and turns JSON values into strings. A template goes through expand in two phases:
 * fixed placeholders first, by way of fixed_placeholder, then side variables over the result of
 * the first. Comparisons use numbers when both sides have one and otherwise text without regard to
 * case, which rests on to_lower_text and the small UTF-8 reader beneath it. Converting a setting
 * to bytes can report bad input, while turning received bytes into a payload has no error result.
 * The clock reading behind a template's date and time lives only as long as one expand call.
 */
#include "engine/template.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/runtime.h"
#include "state/reading.h"

namespace dororiruvi::engine {

namespace {

// Decodes one UTF-8 sequence at s[i]; broken bytes come back as themselves with length 1.
char32_t next_rune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  // Checks the bounds before the 10xxxxxx pattern, so a sequence cut off at the end of the text
  // fails here and at() never reads past it.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Lead bytes C0 and C1 could only spell ASCII in two bytes, so they count as broken. Example: D0
  // 96 gives (0x10 << 6) | 0x16 = 0x416.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  // Lies above every real code point, so the caller can tell a broken byte from a decoded one and
  // copy it raw.
  return 0xFFFFFFFF;
}

// Upper to lower case for the scripts people type device values in.
char32_t lower_rune(char32_t r) {
  // Each range maps by a fixed distance or by parity, and a rune that is already lower case or
  // outside the ranges comes back unchanged. The excluded values have no partner at that distance:
  // 0xD7, for example, is the multiplication sign in the middle of the Latin-1 letters.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;                  // Latin-1
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x138 && r != 0x149 && r != 0x178) {
    // Latin Extended-A pairs: even upper, odd lower, except the two runs that pair odd/even.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    // 0x100 becomes 0x101, and 0x101 stays. In the runs handled above the parity is reversed:
    // 0x139 becomes 0x13A.
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;                 // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                               // Cyrillic А-Я
  if (r >= 0x400 && r <= 0x40F) return r + 80;                               // Ѐ-Џ
  return r;
}

// Keeps the last two decimal digits, with a leading zero: 7 gives "07".
std::string two(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// Reads the clock on first use and keeps the answer, so {date} and {time} in one template describe
// the same instant even across midnight, and a template without them reads no clock.
struct LocalNow {
  bool taken = false;
  std::tm tm{};
  const std::tm& get() {
    if (!taken) {
      const std::time_t t = std::time(nullptr);
      localtime_r(&t, &tm);
      taken = true;
    }
    return tm;
  }
};

// The fixed placeholder at text[pos] (which holds '{'), written into out; false when it is none.
bool fixed_placeholder(std::string_view name, const Runtime& runtime, const Msg& msg, LocalNow& now,
                       std::string& out) {
  // Values are appended straight to out and not scanned again for fixed placeholders. A known name
  // with an empty value still returns true, so the placeholder vanishes; only an unknown name
  // returns false, with out untouched.
  if (name == "value" || name == "payload") {
    out += msg.payload;
  } else if (name == "device") {
    if (!msg.device_id.empty()) out += runtime.env().device_name(msg.device_id);
  } else if (name == "id") {
    out += msg.device_id;
  } else if (name == "property") {
    out += msg.property;
  } else if (name == "origin") {
    out += msg.origin;
  } else if (name == "scenario") {
    out += runtime.name();
  } else if (name == "from") {
    if (auto it = msg.vars.find("from"); it != msg.vars.end()) out += it->second;
  } else if (name == "time") {
    const std::tm& tm = now.get();
    out += two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
  } else if (name == "date") {
    const std::tm& tm = now.get();
    // tm_mon counts from 0 and tm_year from 1900, so month 2 of year 124 on day 5 prints as
    // 05.03.2024.
    out += two(tm.tm_mday) + "." + two(tm.tm_mon + 1) + "." + std::to_string(tm.tm_year + 1900);
  } else {
    return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position of a character is its 6-bit value, which lets the encoder and the decoder share one
// table: A is 0, a is 26, 0 is 52 and / is 63.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(char c) {
  const auto pos = kBase64.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Drops separators first and pairs what remains, so "4a:0 f" is read as 4a 0f and gives two bytes.
Result<std::string> decode_hex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '-' || c == ':') continue;
    digits.push_back(c);
  }
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]);
    const int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? digits[i] : digits[i + 1];
      return fail(textf("недопустимый символ %q", std::string_view(&bad, 1)), ErrorKind::Invalid);
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The pair loop leaves a last single character unread. It is checked here so that a wrong
  // character is reported as such rather than as an odd count.
  if (digits.size() % 2 != 0) {
    if (hex_digit(digits.back()) < 0) {
      return fail(textf("недопустимый символ %q", std::string_view(&digits.back(), 1)), ErrorKind::Invalid);
    }
    return fail("нечётное число цифр", ErrorKind::Invalid);
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  // Line breaks inside the text are skipped, as mail-style Base64 carries them.
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  // Positions count from 0 in the text without its line breaks, not in the text as it was typed.
  auto bad_at = [](std::size_t i) {
    return fail(textf("недопустимые данные base64 в позиции %d", static_cast<long long>(i)), ErrorKind::Invalid);
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  std::size_t i = 0;
  while (i < clean.size()) {
    int vals[4] = {0, 0, 0, 0};
    int have = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k, ++i) {
      // Input must come in whole groups of four, fill included; a short last group is reported at
      // the end position.
      if (i >= clean.size()) return bad_at(clean.size());
      const char c = clean[i];
      if (c == '=') {
        // One byte needs at least two digits, so fill may stand only in the third and fourth
        // places.
        if (k < 2) return bad_at(i);
        ++pad;
        continue;
      }
      if (pad > 0) return bad_at(i);
      const int v = base64_digit(c);
      if (v < 0) return bad_at(i);
      vals[k] = v;
      ++have;
    }
    // Places taken by fill count as zero bits, and the digit count decides how many bytes are
    // real. "TWE=" has values 19, 22, 4, so n is 0x4D6100; three digits give two bytes, "Ma".
    const std::uint32_t n = static_cast<std::uint32_t>(vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3]);
    out.push_back(static_cast<char>(n >> 16 & 0xFF));
    if (have >= 3) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (have == 4) out.push_back(static_cast<char>(n & 0xFF));
    if (pad > 0 && i < clean.size()) return bad_at(i);  // nothing may follow the fill
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                                       static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out.push_back(kBase64[n >> 6 & 63]);
    out.push_back(kBase64[n & 63]);
  }
  // One or two bytes may remain. A single "M" (0x4D) yields digits 19 and 16 and then two fill
  // characters: "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool equal_text(std::string_view a, std::string_view b) {
  return to_lower_text(trim_space(a)) == to_lower_text(trim_space(b));
}

}  // namespace

std::string to_lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t r = next_rune(text, i, len);
    // Broken bytes must bypass append_utf8 and go out as they came, so a payload that is not UTF-8
    // keeps its bytes.
    if (r == 0xFFFFFFFF || r < 0x80) {
      const char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      append_utf8(out, lower_rune(r));
    }
    i += len;
  }
  return out;
}

std::string expand(std::string_view tmpl, const Runtime& runtime, const Msg* msg) {
  if (tmpl.empty() || msg == nullptr) return std::string(tmpl);
  LocalNow now;
  std::string first;
  first.reserve(tmpl.size() + msg->payload.size());
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      // Takes the nearest closing brace. In "{a{value}" the first try sees the name "a{value" and
      // fails, one brace is copied, and the scan then finds {value} on its own.
      const auto close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos &&
          fixed_placeholder(tmpl.substr(i + 1, close - i - 1), runtime, *msg, now, first)) {
        i = close + 1;
        continue;
      }
    }
    first.push_back(tmpl[i++]);
  }
  // Skips the second pass when it could change nothing.
  if (msg->vars.empty() || first.find("{var:") == std::string::npos) return first;
  std::string out;
  out.reserve(first.size());
  for (std::size_t i = 0; i < first.size();) {
    if (first.compare(i, 5, "{var:") == 0) {
      const auto close = first.find('}', i + 5);
      if (close != std::string::npos) {
        // An unknown variable stays as written. A value that is put in is not scanned again, so
        // variables that refer to each other cannot loop.
        const auto it = msg->vars.find(std::string_view(first).substr(i + 5, close - i - 5));
        if (it != msg->vars.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(first[i++]);
  }
  return out;
}

bool compare(std::string_view op, const Msg* msg, std::string_view operand) {
  if (msg == nullptr) return false;
  const std::optional<double>& lhs = msg->reading.number;
  const std::optional<double> rhs = state::read_text(operand).number;
  // Equality is numeric only when both sides have a number; one side without a number moves it to
  // text, while the ordering operators below then answer false.
  const bool numeric = lhs && rhs;
  if (op.empty() || op == "eq" || op == "==") {
    return numeric ? *lhs == *rhs : equal_text(msg->payload, operand);
  }
  if (op == "ne" || op == "!=") return !(numeric ? *lhs == *rhs : equal_text(msg->payload, operand));
  if (op == "<" || op == "lt") return numeric && *lhs < *rhs;
  if (op == ">" || op == "gt") return numeric && *lhs > *rhs;
  if (op == "<=" || op == "lte") return numeric && *lhs <= *rhs;
  if (op == ">=" || op == "gte") return numeric && *lhs >= *rhs;
  if (op == "istrue") return msg->reading.truth == true;
  if (op == "isfalse") return msg->reading.truth == false;
  // Unlike equality, this does not trim either side, and an empty operand is found in every
  // payload.
  if (op == "contains") return to_lower_text(msg->payload).find(to_lower_text(operand)) != std::string::npos;
  return false;
}

// Turns written hex or Base64 into the bytes it stands for; decode_data goes the opposite way.
// Format names must match exactly, so "HEX" is taken as plain text.
Result<std::string> encode_data(std::string_view text, std::string_view format) {
  if (format == "hex") {
    auto bytes = decode_hex(text);
    if (!bytes) return fail(wrap("не разобрать шестнадцатеричные данные", bytes.error()));
    return bytes;
  }
  if (format == "base64") {
    auto bytes = decode_base64(trim_space(text));
    if (!bytes) return fail(wrap("не разобрать base64", bytes.error()));
    return bytes;
  }
  return std::string(text);
}

std::string decode_data(std::string_view bytes, std::string_view format) {
  if (format == "hex") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
    return out;
  }
  if (format == "base64") return encode_base64(bytes);
  return std::string(bytes);
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      char with = 0;
      // A separate flag is needed because \0 makes a zero character, which could not be told from
      // "no match" in `with`.
      bool known = true;
      switch (next) {
        case 'r': with = '\r'; break;
        case 'n': with = '\n'; break;
        case 't': with = '\t'; break;
        case '0': with = '\0'; break;
        default: known = false;
      }
      if (known) {
        out.push_back(with);
        ++i;
        continue;
      }
    }
    // An unknown pair such as \x keeps its backslash, and so does a backslash at the very end.
    out.push_back(text[i]);
  }
  return out;
}

namespace {

std::string number_text(const Json& value) {
  if (value.is_number_integer()) {
    // Integers skip double, which would lose digits above 2^53, and the unsigned branch keeps
    // values above the signed 64-bit maximum.
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  }
  return format_num(value.get<double>());
}

}  // namespace

std::string as_str(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return bool_payload(value.get<bool>());
  if (value.is_null()) return "";
  return json_text(value);
}

// The caller cannot tell a null or nested setting from an empty text.
std::string value_to_string(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return bool_payload(value.get<bool>());
  return "";
}

}  // namespace dororiruvi::engine
