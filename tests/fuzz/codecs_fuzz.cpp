// libFuzzer target: the text routines every block uses on outside data: placeholders filled
// from a received message, comparisons, hex and base64 in both directions, backslash escapes,
// JSON values read back as payload texts. The first byte picks the routine; the rest is split
// at the first zero byte into the two texts it takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "model/scenario.h"
#include "unit/engine/recording_env.h"

using namespace dororiruvi;

namespace {

const engine::Runtime& runtime() {
  static engine::testing::RecordingEnv env;
  static std::shared_ptr<engine::Runtime> rt = [] {
    model::Scenario s;
    s.id = "fuzz";
    s.name = "Разбор";
    auto compiled = engine::compile(s, env);
    if (!compiled) std::abort();
    return *compiled;
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto zero = input.find('\0');
  const std::string_view first = input.substr(0, zero);
  const std::string_view second = zero == std::string_view::npos ? std::string_view{} : input.substr(zero + 1);
  static constexpr std::string_view kOps[] = {"", "eq", "!=", "<", ">=", "istrue", "isfalse", "contains", "gte"};
  static constexpr std::string_view kFormats[] = {"hex", "base64", "text"};

  switch (data[0] % 6) {
    case 0: {
      engine::Msg msg = engine::new_msg(std::string(second));
      msg.vars["x"] = std::string(second);
      (void)engine::expand(first, runtime(), msg);
      break;
    }
    case 1: {
      const engine::Msg msg = engine::new_msg(std::string(first));
      (void)engine::compare(kOps[second.size() % std::size(kOps)], msg, second);
      break;
    }
    case 2:
      for (auto format : kFormats) {
        (void)engine::encode_data(first, format);
        (void)engine::decode_data(first, format);
      }
      break;
    case 3: (void)engine::unescape(first); break;
    case 4:
      if (auto value = parse_json(first)) {
        (void)engine::as_str(*value);
        (void)engine::value_to_string(*value);
      }
      break;
    default: (void)engine::to_lower_text(first); break;
  }
  return 0;
}
