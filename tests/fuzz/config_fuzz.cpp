// libFuzzer target: the controller configuration document as the home controller (or anyone
// who can publish on its topic) sends it over MQTT. It must build a registry or fail with an
// error value, and a registry must write out as JSON.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "devices/devices.h"

using namespace dororiruvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto registry = devices::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (registry && *registry) (void)json_text(devices::to_json(**registry));
  return 0;
}
