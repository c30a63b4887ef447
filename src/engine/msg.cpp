#include "engine/msg.h"

#include "state/state.h"

namespace dororiruvi::engine {
namespace {
void set_readings(Msg& m) {
  const state::Reading r = state::read_text(m.payload);
  m.num = r.num;
  m.has_num = r.has_num;
  m.boolean = r.boolean;
  m.has_bool = r.has_bool;
}
}  // namespace

Msg new_msg(std::string payload) {
  Msg m;
  m.payload = std::move(payload);
  set_readings(m);
  m.at = std::chrono::system_clock::now();
  return m;
}

Msg msg_from_value(const state::Value& value) {
  Msg m;
  m.payload = value.raw;
  m.num = value.num;
  m.has_num = value.has_num;
  m.boolean = value.boolean;
  m.has_bool = value.has_bool;
  m.device_id = value.device_id;
  m.property = value.property;
  m.at = std::chrono::system_clock::now();
  return m;
}

Msg with_payload(const Msg* msg, std::string payload) {
  if (!msg) return new_msg(std::move(payload));
  Msg m = *msg;
  m.payload = std::move(payload);
  set_readings(m);
  return m;
}

const char* bool_payload(bool b) { return b ? "True" : "False"; }

}  // namespace dororiruvi::engine
