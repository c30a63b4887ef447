#pragma once
// JSON on the wire and on disk. Records keep their field order (ordered_json); objects made by
// handlers are built in ascending key order by the caller. Everything written goes through
// these functions so that <, > and & come out as \u003c, \u003e, \u0026 and broken UTF-8 as
// U+FFFD, the same in API answers, files and live events.

#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dororiruvi {

using Json = nlohmann::ordered_json;

enum class JsonStyle { Compact, Indented };

// The text of a value; Indented uses two blanks per level. No trailing line feed.
std::string json_text(const Json& value, JsonStyle style = JsonStyle::Compact);

// The body of an API answer: compact text followed by one line feed.
std::string json_reply(const Json& value);

// Writing compact JSON straight into a text, for answers too large to build as a Json tree
// first. Each appends exactly the bytes json_text gives for the same value.
void json_append_string(std::string& out, std::string_view text);  // a JSON string, quoted
void json_append_number(std::string& out, double v);                // as json_number(v)
inline void json_append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// "key": — the key is quoted and escaped like any string.
void json_append_key(std::string& out, std::string_view key);

// The wording parse_json gives a syntax error that the JSON library reported at byte `byte`
// with its text `what`: for readers that drive the library's event parser themselves.
Error json_syntax_error(std::size_t byte, std::string_view what);

// How deep arrays and objects may nest in any JSON the service reads. Real documents stay under
// ten levels; the bound keeps a hostile text from building a value whose copy, write-out or
// destruction recurses past the stack or whose file grows to gigabytes.
inline constexpr int kMaxJsonDepth = 64;

// The error of a JSON text whose number no double can hold.
inline constexpr std::string_view kJsonNumberTooLarge = "число в JSON вне допустимого диапазона";

// How a syntax error is worded. Reader: "некорректный JSON (позиция 2): ...", made to be wrapped
// by the caller. Request: the words API clients have always been given for a request body,
// "неожиданный конец JSON" and "неверный символ 'x' в JSON (позиция 2)".
enum class JsonErrorWords { Reader, Request };

// Parses a JSON text nested at most kMaxJsonDepth levels. Every JSON that comes from outside the
// process (requests, files, MQTT payloads, answers of other services) goes through here.
Result<Json> parse_json(std::string_view text, JsonErrorWords words = JsonErrorWords::Reader);

// The depth check alone, for readers that report syntax errors in their own words: an error
// when arrays and objects in the text nest deeper than kMaxJsonDepth. Strings are skipped, so
// brackets inside them do not count; the text need not be valid JSON.
Result<void> check_json_depth(std::string_view text);

// A float field as a JSON number: whole values become integers (100, not 100.0), so that
// positions and readings look the way people write them.
Json json_number(double v);

// Reads a number member that may be integer or float; wrong types are an error naming the key.
Result<double> json_get_number(const Json& object, std::string_view key, double fallback = 0);
Result<std::string> json_get_string(const Json& object, std::string_view key, std::string fallback = {});
Result<bool> json_get_bool(const Json& object, std::string_view key, bool fallback = false);
// Reads a whole number; a float must be whole and fit in 64 bits, otherwise it is an error
// naming the key (never a wrapped or clipped value).
Result<long long> json_get_int(const Json& object, std::string_view key, long long fallback = 0);
// The same for members kept in an int (ports, versions): values beyond int are an error.
Result<int> json_get_int32(const Json& object, std::string_view key, int fallback = 0);

// Reads one member into its target with the reader of the target's type above: json_get_string,
// json_get_number, json_get_bool, json_get_int32 for an int, json_get_int for a 64-bit integer.
// A member that is absent or null gives that reader's fallback.
Result<void> read_member(const Json& object, std::string_view key, std::string& into);
Result<void> read_member(const Json& object, std::string_view key, double& into);
Result<void> read_member(const Json& object, std::string_view key, bool& into);
Result<void> read_member(const Json& object, std::string_view key, int& into);
template <std::signed_integral I>
  requires(sizeof(I) == sizeof(long long))
Result<void> read_member(const Json& object, std::string_view key, I& into) {
  auto read = json_get_int(object, key);
  if (!read) return fail(std::move(read).error());
  into = static_cast<I>(*read);
  return {};
}

// The members of a record in order, as pairs of name and target:
// read_members(j, "id", node.id, "x", node.x). The first member that fails gives its error, and
// the targets after it keep their values.
inline Result<void> read_members(const Json&) { return {}; }
template <class T, class... Rest>
Result<void> read_members(const Json& object, std::string_view key, T& into, Rest&&... rest) {
  if (auto read = read_member(object, key, into); !read) return read;
  return read_members(object, std::forward<Rest>(rest)...);
}

// A JSON type name in Russian for error texts ("число", "строка", ...).
std::string json_type_name(const Json& value);

// How a shape error names the object it wanted: a record inside a document says "объект", a
// whole request body "объект JSON".
enum class ObjectNoun { Object, JsonObject };

// Nothing when the value is an object; otherwise an error of kind Invalid,
// "CONTEXT: ожидался объект, получено TYPE" ("CONTEXT: " left out when context is empty).
Result<void> expect_object(const Json& value, std::string_view context = {}, ObjectNoun noun = ObjectNoun::Object);

}  // namespace dororiruvi
