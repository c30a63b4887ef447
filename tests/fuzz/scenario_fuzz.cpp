// libFuzzer target: a scenario document as the editor's save or an import hands it in. Whatever
// decodes must compile or fail with an error value (never a crash, never an exception), and
// must write back out as JSON that decodes to the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/runtime.h"
#include "model/scenario.h"
#include "unit/engine/recording_env.h"

using namespace dororiruvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::once_flag once;
  std::call_once(once, [] { blocks::register_all_blocks(engine::block_types()); });
  static engine::testing::RecordingEnv env;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scenario = model::parse_scenario(text);
  if (!scenario) {
    // A bundle is the other document the service reads from outside.
    (void)model::parse_bundle(text);
    return 0;
  }
  const std::string written = json_text(model::to_json(*scenario));
  auto again = model::parse_scenario(written);
  if (!again || json_text(model::to_json(*again)) != written) std::abort();
  (void)engine::compile(*scenario, env);
  return 0;
}
