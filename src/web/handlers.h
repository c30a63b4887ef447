#pragma once
// The JSON API over the hub: one function that puts every route on a router. Handlers keep no
// state of their own; every object they touch (settings, store, hub, engine) has its own lock.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "web/router.h"

namespace dororiruvi::app {
class App;
}

namespace dororiruvi::web {

// Request bodies are read with this; an empty body gives "EOF", a broken one a Russian text
// naming where it broke. A body of "null" reads as an empty object, as a record decoder would.
Result<Json> decode_body(std::string_view body);
// decode_body for routes whose body must be an object: anything else is
// "ожидался объект JSON, получено TYPE".
Result<Json> decode_object(std::string_view body);

// Puts the routes on the router. The handlers follow the hub's events to know when their cached
// texts went stale; the returned function ends that subscription and must run before the hub
// goes away (requests answered after it still work, uncached).
std::function<void()> add_api_routes(Router& router, app::App& app, std::string version);

// The block help (help_handlers.cpp) and the shared variables (vars_handlers.cpp); called by
// add_api_routes.
void add_help_routes(Router& router);
void add_vars_routes(Router& router, app::App& app);

// GET /metrics (the Prometheus text format) and GET /healthz (ops_handlers.cpp). Every route on
// the router at the time of the call, these two included, is counted by method, pattern and
// answer status for /metrics: the pattern, not the path, so that the series stay as few as the
// routes. Call it after every other route is on the router.
void add_ops_routes(Router& router, app::App& app);

}  // namespace dororiruvi::web
