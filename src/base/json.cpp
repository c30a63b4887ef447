/*
 * Turns JSON values into text in one escaped form, and reads JSON text and its members with
 * checked types. Output goes either through json_text, from a built tree, or through the
 * json_append functions, which write the same bytes directly; a change to escaping or number
 * format has to be made in both. On the way in, parse_json checks nesting before the library
 * builds anything. The json_get functions then look up single members, and read_member picks one
 * of them by the type of its target.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dororiruvi {
namespace {

// Runs over finished JSON text. These three characters can occur there only inside strings, so
// replacing them wherever they stand keeps the document valid. Each grows from one byte to six,
// hence 5 extra: "a<b" goes from 3 bytes to 8.
std::string escape_markup(std::string text) {
  std::size_t extra = 0;
  for (char c : text) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string json_text(const Json& value, JsonStyle style) {
  const int indent = style == JsonStyle::Indented ? 2 : -1;
  // The false leaves non-ASCII text such as Russian unescaped; the replace handler puts U+FFFD for
  // broken UTF-8, where the default would throw.
  return escape_markup(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

void json_append_string(std::string& out, std::string_view text) {
  // Broken UTF-8 is rare: the library's own replacement keeps it byte for byte as json_text.
  if (!is_valid_utf8(text)) {
    out += json_text(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // As a signed char, the bytes of a multi-byte UTF-8 character would be negative and pass the c
    // < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void json_append_number(std::string& out, double v) {
  // Must stay the same test as in json_number. The bound is 2^53: below it a whole double converts
  // to an integer exactly, and 16 digits with a sign fit the buffer.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, end);
    return;
  }
  // Fractions and large values take the library's format; NaN and infinity come out as null.
  out += json_text(json_number(v));
}

void json_append_key(std::string& out, std::string_view key) {
  json_append_string(out, key);
  out.push_back(':');
}

Error json_syntax_error(std::size_t byte, std::string_view what) {
  // The library's own text carries the position; keep only the part after "parse error".
  const auto pos = what.find("parse error");
  // The search text has a blank, so it passes over the "parse_error" with an underscore in the
  // library's bracketed prefix.
  if (pos != std::string_view::npos) what = what.substr(pos);
  return Error(textf("некорректный JSON (позиция %d): %s", static_cast<long long>(byte), what), ErrorKind::Invalid);
}

std::string json_reply(const Json& value) {
  std::string out = json_text(value);
  out.push_back('\n');
  return out;
}

// One pass with a counter and no recursion, so the check itself cannot exhaust the stack. "[[1]]"
// takes depth through 1, 2, 1, 0; at the limit of 64, the 65th unclosed bracket is the error.
Result<void> check_json_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return fail(textf("JSON вложен слишком глубоко: больше %d уровней (позиция %d)", kMaxJsonDepth,
                            static_cast<long long>(i + 1)),
                      ErrorKind::Invalid);
        }
        break;
      case ']':
      case '}':
        // Stays at zero on stray closing brackets; a negative depth would let later nesting exceed
        // the limit unnoticed.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

Result<Json> parse_json(std::string_view text, JsonErrorWords words) {
  DR_TRY_VOID(check_json_depth(text));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (words == JsonErrorWords::Request) {
      // e.byte counts from 1, and a position past the text means it ended too early: "{" alone
      // fails at byte 2. The check also keeps the index below inside the text.
      if (e.byte == 0 || e.byte > text.size()) return fail("неожиданный конец JSON", ErrorKind::Invalid);
      const char c = text[e.byte - 1];
      return fail(textf("неверный символ %q в JSON (позиция %d)", std::string_view(&c, 1),
                        static_cast<std::uint64_t>(e.byte)),
                  ErrorKind::Invalid);
    }
    return fail(json_syntax_error(e.byte, e.what()));
  } catch (const Json::out_of_range&) {
    // A number beyond a double (1e999) is valid JSON text that the reader still refuses.
    return fail(std::string(kJsonNumberTooLarge), ErrorKind::Invalid);
  }
}

Json json_number(double v) {
  // 100.0 becomes the integer 100, which the library would otherwise write as "100.0"; 2.5 stays a
  // double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    if (v == 0 && std::signbit(v)) return Json(0);
    return Json(static_cast<std::int64_t>(v));
  }
  return Json(v);
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "логическое значение";
    case Json::value_t::string: return "строка";
    case Json::value_t::array: return "массив";
    case Json::value_t::object: return "объект";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "число";
    default: return "значение";
  }
}

Result<void> expect_object(const Json& value, std::string_view context, ObjectNoun noun) {
  if (value.is_object()) return {};
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += noun == ObjectNoun::JsonObject ? "ожидался объект JSON" : "ожидался объект";
  text += ", получено ";
  text += json_type_name(value);
  return fail(std::move(text), ErrorKind::Invalid);
}

namespace {
Error wrong_type(std::string_view key, const Json& v, std::string_view want) {
  return Error(textf("поле %q: ожидалось %s, получено %s", key, want, json_type_name(v)), ErrorKind::Invalid);
}
}  // namespace

// find() on a value that is not an object reports nothing found, so this and the other json_get
// functions would return the fallback for every key. Callers that need an object check with
// expect_object first.
Result<double> json_get_number(const Json& object, std::string_view key, double fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number()) return fail(wrong_type(key, *it, "число"));
  return it->get<double>();
}

Result<std::string> json_get_string(const Json& object, std::string_view key, std::string fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(wrong_type(key, *it, "строка"));
  return it->get<std::string>();
}

Result<bool> json_get_bool(const Json& object, std::string_view key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return fail(wrong_type(key, *it, "логическое значение"));
  return it->get<bool>();
}

Result<long long> json_get_int(const Json& object, std::string_view key, long long fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  const auto out_of_range = [&](const std::string& shown) {
    return fail(textf("поле %q: число %s вне допустимого диапазона", key, shown), ErrorKind::Invalid);
  };
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, so 9223372036854775808, one past the largest
  // long long, is caught here and not wrapped to a negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return out_of_range(std::to_string(u));
    return static_cast<long long>(u);
  }
  if (it->is_number_integer()) return it->get<long long>();
  // Whole floats are accepted, so 3.0 reads as 3 while 3.5 is an error. Integers too long for 64
  // bits also arrive here, since the parser turns them into doubles, and fail the range test.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d != std::trunc(d)) {
      return fail(textf("поле %q: ожидалось целое число, получено %v", key, d), ErrorKind::Invalid);
    }
    // 2^63 is exact as a double; everything from there on would not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return out_of_range(textf("%v", d));
    return static_cast<long long>(d);
  }
  return fail(wrong_type(key, *it, "целое число"));
}

Result<int> json_get_int32(const Json& object, std::string_view key, int fallback) {
  const long long v = DR_TRY(json_get_int(object, key, fallback));
  // 3000000000 passes json_get_int but not this test, so the cast below cannot change the value.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(textf("поле %q: число %d вне допустимого диапазона", key, v), ErrorKind::Invalid);
  }
  return static_cast<int>(v);
}

namespace {

// Writes the target only on success; after an error it keeps its earlier value.
template <class T>
Result<void> read_into(T& into, Result<T> read) {
  if (!read) return fail(std::move(read).error());
  into = std::move(*read);
  return {};
}

}  // namespace

// No fallback is passed on, so an absent or null member overwrites the target with an empty
// string; the overloads below do the same with 0 or false. A default set beforehand does not
// survive.
Result<void> read_member(const Json& object, std::string_view key, std::string& into) {
  return read_into(into, json_get_string(object, key));
}
Result<void> read_member(const Json& object, std::string_view key, double& into) {
  return read_into(into, json_get_number(object, key));
}
Result<void> read_member(const Json& object, std::string_view key, bool& into) {
  return read_into(into, json_get_bool(object, key));
}
Result<void> read_member(const Json& object, std::string_view key, int& into) {
  return read_into(into, json_get_int32(object, key));
}

}  // namespace dororiruvi
