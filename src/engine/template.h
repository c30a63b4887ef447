#pragma once
// Text routines that many blocks share, so that every block fills message texts, compares
// values and converts bytes the same way. All are pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/msg.h"

namespace dororiruvi::engine {

class Runtime;

// Fills {value} {payload} {device} {id} {property} {origin} {scenario} {from} {time} {date},
// then {var:NAME} for every side value of the message (also inside text the first phase put in).
// Unknown placeholders stay as written. No message, or an empty template: the template as is.
std::string expand(std::string_view tmpl, const Runtime& runtime, const Msg* msg);
inline std::string expand(std::string_view tmpl, const Runtime& runtime, const Msg& msg) {
  return expand(tmpl, runtime, &msg);
}

// The operators of condition blocks: "" eq == ne != < lt > gt <= lte >= gte istrue isfalse
// contains. Numeric operators need numbers on both sides; an unknown operator is never true.
bool compare(std::string_view op, const Msg* msg, std::string_view operand);
inline bool compare(std::string_view op, const Msg& msg, std::string_view operand) {
  return compare(op, &msg, operand);
}

// A block setting to the bytes to send: "hex", "base64", else the text itself.
Result<std::string> encode_data(std::string_view text, std::string_view format);
// Received bytes to a payload: "hex" (lower case), "base64", else the bytes as they are.
std::string decode_data(std::string_view bytes, std::string_view format);
// \r \n \t \0 typed in a setting become the characters; nothing else changes.
std::string unescape(std::string_view text);

using ::dororiruvi::format_num;

// A value from decoded JSON: numbers plainly, texts as they are, True/False, null empty,
// arrays and objects as compact JSON.
std::string as_str(const Json& value);
// A setting from a list of objects: like as_str, but null, arrays and objects give "".
std::string value_to_string(const Json& value);

// Lower case of a UTF-8 text for Latin, Greek and Cyrillic letters; other bytes unchanged.
std::string to_lower_text(std::string_view text);

}  // namespace dororiruvi::engine
