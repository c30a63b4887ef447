// What the people who run the service watch: the figures for a Prometheus scrape and the health
// answer for a load balancer or a monitoring check.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"
#include "metrics/metrics.h"
#include "web/handlers.h"

namespace dororiruvi::web {
namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// An event loop that has not run a probe in this time is taken as hung.
constexpr std::chrono::milliseconds kLoopWait{2000};

// The answers of one route by status.
//
// Thread rule: mu guards codes; method and pattern are fixed.
struct RouteCounts {
  std::string method;
  std::string pattern;
  mutable std::mutex mu;
  std::map<int, std::uint64_t> codes;

  void add(int status) {
    std::lock_guard lock(mu);
    ++codes[status];
  }
};

using AllCounts = std::vector<std::shared_ptr<RouteCounts>>;

Response metrics_reply(app::App& app, const AllCounts& routes) {
  metrics::Writer out;
  metrics::write_process_metrics(out);
  app.write_metrics(out);
  out.family("dororiruvi_http_requests_total", "counter", "HTTP requests answered, by route pattern and status.");
  for (const auto& route : routes) {
    std::map<int, std::uint64_t> codes;
    {
      std::lock_guard lock(route->mu);
      codes = route->codes;
    }
    for (const auto& [status, count] : codes) {
      const std::string code = std::to_string(status);
      out.sample("dororiruvi_http_requests_total",
                 {{"method", route->method}, {"route", route->pattern}, {"code", code}}, count);
    }
  }
  Response r;
  r.content_type = std::string(kMetricsType);
  r.body = out.take();
  return r;
}

Response health_reply(app::App& app) {
  const app::App::Health health = app.health(kLoopWait);
  Json body = Json::object();
  Json broker = Json::object();
  broker["connected"] = health.broker_connected;
  body["broker"] = std::move(broker);
  if (!health.ok) body["reasons"] = health.reasons;
  body["status"] = health.ok ? "ok" : "fail";
  return json_response(health.ok ? 200 : 503, body);
}

}  // namespace

void add_ops_routes(Router& router, app::App& app) {
  auto routes = std::make_shared<AllCounts>();
  // The scrape reads /proc and takes the engine's and the link's locks: on the work pool, so
  // that a slow scrape never holds an io thread.
  router.add("GET", "/metrics", [&app, routes](const Request&) { return metrics_reply(app, *routes); },
             Runs::Blocking);
  // Waits for the event loops to answer a probe: never on an io thread.
  router.add("GET", "/healthz", [&app](const Request&) { return health_reply(app); }, Runs::Blocking);
  router.wrap_handlers([&routes](const Route& route) -> Handler {
    auto counts = std::make_shared<RouteCounts>();
    counts->method = route.method;
    counts->pattern = route.pattern;
    routes->push_back(counts);
    return [counts, inner = route.handler](const Request& request) {
      Response r = inner(request);
      counts->add(r.status);
      return r;
    };
  });
}

}  // namespace dororiruvi::web
