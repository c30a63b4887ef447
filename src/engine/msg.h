#pragma once
// The message that travels along the wires of a running scenario. A message is a plain value:
// the runtime hands every wire target its own copy, so a block may change the copy it got.
// Raw bytes and the reply callable are shared between copies and never modified.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "state/reading.h"

namespace dororiruvi::state {
struct Value;
}

namespace dororiruvi::engine {

// Answers the peer that sent the data (socket blocks).
using ReplyFn = std::function<Result<void>(std::string_view bytes)>;

struct Msg {
  std::string payload;
  state::Reading reading;  // of payload
  std::string device_id;
  std::string property;
  SystemTime at{};
  std::map<std::string, std::string, std::less<>> vars;
  std::string origin;  // display name of the trigger block that started the chain
  std::uint64_t run = 0;  // the run of the scenario it belongs to (runs::Store ids); 0 before one began
  std::shared_ptr<const ReplyFn> reply;
  std::shared_ptr<const std::string> raw;
};

Msg new_msg(std::string payload);
Msg msg_from_value(const state::Value& value);
// A copy with a new payload and its readings parsed again; everything else kept.
// With no message it is new_msg(payload).
Msg with_payload(const Msg* msg, std::string payload);
inline Msg with_payload(const Msg& msg, std::string payload) { return with_payload(&msg, std::move(payload)); }
// "True" / "False": the form in which blocks emit and send truth values.
const char* bool_payload(bool b);

}  // namespace dororiruvi::engine
