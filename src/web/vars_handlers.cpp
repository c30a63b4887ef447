// The shared variables over HTTP.

#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "vars/vars.h"
#include "web/handlers.h"

namespace dororiruvi::web {
namespace {

// Lists the hub's shared variables as JSON, and sets or deletes one per POST, answering with the
// list as it stands afterwards.
constexpr std::string_view kNoName = "не задано имя переменной";

Response list_vars(app::App& app) { return json_response(200, vars::to_json(app.vars().list())); }

Response set_var(app::App& app, const Request& req) {
  auto body = decode_object(req.body);
  if (!body) return error_response(400, body.error().text());
  std::string name, value;
  bool persist = false, remove = false;
  if (auto read = read_members(*body, "name", name, "value", value, "persist", persist, "delete", remove); !read) {
    return error_response(400, read.error().text());
  }
  if (name.empty()) return error_response(400, kNoName);
  // Deletion wins over the other members: {"name":"x","value":"1","delete":true} removes x, and
  // both value and persist are ignored.
  if (remove) {
    app.remove_variable(name);
  } else if (auto set = app.set_variable(name, std::move(value), vars::persist_if(persist)); !set) {
    return error_response(400, set.error().text());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  // Read again after the change, so the reply may also carry changes other requests made
  // meanwhile.
  reply["vars"] = vars::to_json(app.vars().list());
  return json_response(200, reply);
}

}  // namespace

// Both handlers keep a reference to app, so it must outlive the router's use of them.
void add_vars_routes(Router& router, app::App& app) {
  router.add("GET", "/api/vars", [&app](const Request&) { return list_vars(app); });
  router.add("POST", "/api/vars", [&app](const Request& req) { return set_var(app, req); }, Runs::Blocking);
}

}  // namespace dororiruvi::web
