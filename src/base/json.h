#pragma once
// JSON on the wire and on disk. Records keep their field order (ordered_json); objects made by
// handlers are built in ascending key order by the caller. Everything written goes through
// these functions so that <, > and & come out as \u003c, \u003e, \u0026 and broken UTF-8 as
// U+FFFD, the same in API answers, files and live events.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dororiruvi {

using Json = nlohmann::ordered_json;

enum class JsonStyle { Compact, Indented };

// The text of a value; Indented uses two blanks per level. No trailing line feed.
std::string json_text(const Json& value, JsonStyle style = JsonStyle::Compact);

// The body of an API answer: compact text followed by one line feed.
std::string json_reply(const Json& value);

// Parses a JSON text. The error reads like "строка 1, символ 2: ..." so it can be wrapped.
Result<Json> parse_json(std::string_view text);

// A float field as a JSON number: whole values become integers (100, not 100.0), so that
// positions and readings look the way people write them.
Json json_number(double v);

// Reads a number member that may be integer or float; wrong types are an error naming the key.
Result<double> json_get_number(const Json& object, std::string_view key, double fallback = 0);
Result<std::string> json_get_string(const Json& object, std::string_view key, std::string fallback = {});
Result<bool> json_get_bool(const Json& object, std::string_view key, bool fallback = false);
Result<long long> json_get_int(const Json& object, std::string_view key, long long fallback = 0);

// A JSON type name in Russian for error texts ("число", "строка", ...).
std::string json_type_name(const Json& value);

}  // namespace dororiruvi
