// The block help over HTTP: the text the editor shows beside a block, by block type.

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/help.h"
#include "web/handlers.h"

namespace dororiruvi::web {
namespace {

constexpr std::string_view kNoHelp = "для этого блока справка ещё не написана";

Response block_help(const Request& req) {
  const auto help = engine::help_for(req.param("type"));
  if (!help) return error_response(404, kNoHelp);
  return json_response(200, engine::to_json(*help));
}

}  // namespace

void add_help_routes(Router& router) { router.add("GET", "/api/help/{type}", block_help); }

}  // namespace dororiruvi::web
