/*
 * Builds the text key of a device property and turns the engine's boundary records into JSON
 * objects; texts that may be missing are left out when empty, so a reader must not count on them.
 */
#include "engine/env.h"

#include <nlohmann/json.hpp>

namespace dororiruvi::engine {

std::string device_key(std::string_view device_id, std::string_view property) {
  std::string key;
  // Room for both parts and the slash at once: "lamp" and "power" take 4 + 1 + 5 = 10 characters.
  key.reserve(device_id.size() + 1 + property.size());
  key.append(device_id).push_back('/');
  key.append(property);
  return key;
}

// Runtime::deliver looks this text up in watch_, so both must be built the same way.
std::string DeviceEvent::key() const { return device_key(value.device_id, value.property); }

Json to_json(const Place& l) { return Json{{"name", l.name}, {"lat", l.lat}, {"lon", l.lon}}; }

Json to_json(const LogEntry& e) {
  Json j = Json::object();
  if (!e.scenario_id.empty()) j["scenarioId"] = e.scenario_id;
  if (!e.scenario_name.empty()) j["scenarioName"] = e.scenario_name;
  if (!e.node_id.empty()) j["nodeId"] = e.node_id;
  if (!e.node_name.empty()) j["nodeName"] = e.node_name;
  j["level"] = level_text(e.level);
  j["text"] = e.text;
  j["at"] = e.at;
  return j;
}

Json to_json(const TraceEvent& e) {
  Json j = Json::object();
  j["scenarioId"] = e.scenario_id;
  if (!e.node_id.empty()) j["nodeId"] = e.node_id;
  if (!e.wire_id.empty()) j["wireId"] = e.wire_id;
  if (!e.payload.empty()) j["payload"] = e.payload;
  // Any kind but Node comes out as "wire", so a new kind needs its own case here.
  j["kind"] = e.kind == TraceKind::Node ? "node" : "wire";
  j["at"] = e.at;
  return j;
}

Json to_json(const CompileError& e) {
  Json j = Json::object();
  j["scenarioId"] = e.scenario_id;
  j["message"] = e.message;
  return j;
}

}  // namespace dororiruvi::engine
