#include "base/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace dororiruvi {
namespace {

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
  return escape_markup(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string json_reply(const Json& value) {
  std::string out = json_text(value);
  out.push_back('\n');
  return out;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // nlohmann's own text carries the position; keep only the part after "parse error".
    std::string what = e.what();
    const auto pos = what.find("parse error");
    if (pos != std::string::npos) what = what.substr(pos);
    return fail(textf("некорректный JSON (позиция %d): %s", static_cast<long long>(e.byte), what),
                ErrorKind::Invalid);
  }
}

Json json_number(double v) {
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

namespace {
Error wrong_type(std::string_view key, const Json& v, std::string_view want) {
  return Error(textf("поле %q: ожидалось %s, получено %s", key, want, json_type_name(v)), ErrorKind::Invalid);
}
}  // namespace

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
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == std::trunc(d)) return static_cast<long long>(d);
    return fail(textf("поле %q: ожидалось целое число, получено %v", key, d), ErrorKind::Invalid);
  }
  return fail(wrong_type(key, *it, "целое число"));
}

}  // namespace dororiruvi
