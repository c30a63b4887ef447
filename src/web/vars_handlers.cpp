// The shared variables over HTTP.

#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "vars/vars.h"
#include "web/handlers.h"

namespace dororiruvi::web {
namespace {

constexpr std::string_view kNoName = "не задано имя переменной";

Response list_vars(app::App& app) { return json_response(200, vars::to_json(app.vars().list())); }

Response set_var(app::App& app, const Request& req) {
  auto body = decode_object(req.body);
  if (!body) return error_response(400, body.error().text());
  auto name = json_get_string(*body, "name");
  auto value = json_get_string(*body, "value");
  auto persist = json_get_bool(*body, "persist");
  auto remove = json_get_bool(*body, "delete");
  for (const Error* e : {name ? nullptr : &name.error(), value ? nullptr : &value.error(),
                         persist ? nullptr : &persist.error(), remove ? nullptr : &remove.error()}) {
    if (e != nullptr) return error_response(400, e->text());
  }
  if (name->empty()) return error_response(400, kNoName);
  if (*remove) {
    app.remove_variable(*name);
  } else if (auto set = app.set_variable(*name, std::move(*value), vars::persist_if(*persist)); !set) {
    return error_response(400, set.error().text());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["vars"] = vars::to_json(app.vars().list());
  return json_response(200, reply);
}

}  // namespace

void add_vars_routes(Router& router, app::App& app) {
  router.add("GET", "/api/vars", [&app](const Request&) { return list_vars(app); });
  router.add("POST", "/api/vars", [&app](const Request& req) { return set_var(app, req); }, Runs::Blocking);
}

}  // namespace dororiruvi::web
