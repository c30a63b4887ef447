#include "engine/msg.h"

#include "state/state.h"

namespace dororiruvi::engine {

Msg new_msg(std::string payload) {
  Msg m;
  m.payload = std::move(payload);
  m.reading = state::read_text(m.payload);
  m.at = std::chrono::system_clock::now();
  return m;
}

Msg msg_from_value(const state::Value& value) {
  Msg m;
  m.payload = value.raw;
  m.reading = value.reading;
  m.device_id = value.device_id;
  m.property = value.property;
  m.at = std::chrono::system_clock::now();
  return m;
}

Msg with_payload(const Msg* msg, std::string payload) {
  if (!msg) return new_msg(std::move(payload));
  Msg m = *msg;
  // The same text has the same readings: a block passing the payload on does not read it again.
  if (payload != m.payload) {
    m.payload = std::move(payload);
    m.reading = state::read_text(m.payload);
  }
  return m;
}

const char* bool_payload(bool b) { return b ? "True" : "False"; }

}  // namespace dororiruvi::engine
