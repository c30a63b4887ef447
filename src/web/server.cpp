#include "web/server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/io.h"
#include "base/work_pool.h"
#include "config/config.h"
#include "web/assets.h"
#include "web/handlers.h"
#include "web/server_state.h"

namespace dororiruvi::web {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkThreads = 4;

}  // namespace

Server::Server(app::App& app, std::string version, IoPool& io, ServerLimits limits)
    : state_(std::make_shared<ServerState>(app, io.context(), limits)), work_(std::make_shared<WorkPool>(kWorkThreads)) {
  state_->work = work_;
  state_->hosts = host_names(app.settings_snapshot().web.allowed_hosts);
  // The login routes go first and stay free of the gate (auth.h); the rest of /api needs it.
  auto auth = std::make_shared<Auth>(app.settings_snapshot().auth);
  state_->auth = auth;
  state_->router.add("GET", "/api/login", [auth](const Request& r) { return auth->status(r.cookie, r.authorization); });
  // Runs the password hash: never on an io thread.
  state_->router.add("POST", "/api/login", [auth](const Request& r) { return auth->login(r.body, r.client); },
                     Runs::Blocking);
  state_->router.add("POST", "/api/logout", [auth](const Request& r) { return auth->logout(r.cookie); });
  stop_api_ = add_api_routes(state_->router, app, std::move(version));
  state_->router.add("GET", "/ws", {}, Runs::Upgrade);
  prepare_embedded_files();
  state_->router.add("GET", "/{path...}", serve_embedded);
  add_ops_routes(state_->router, app);
}

Server::~Server() {
  shutdown(0ms);
  work_->stop();  // handlers still running finish before the hub can go away
}

void Server::shutdown(std::chrono::milliseconds deadline) {
  // The closes below and the wait for them come out of the same deadline, so the caller's
  // bound holds as a whole.
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto requests_until = until - std::min<std::chrono::steady_clock::duration>(deadline / 10, 500ms);
  const auto snapshot = [this] {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(state_->mu);
    for (auto& [id, entry] : state_->connections) {
      if (auto c = entry.connection.lock()) open.push_back(std::move(c));
    }
    return open;
  };
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  net::post(state_->accept_strand, [state = state_] {
    beast::error_code ec;
    if (state->acceptor) state->acceptor->close(ec);
  });
  for (auto& c : snapshot()) c->close(CloseScope::IdleOnly);
  {
    std::unique_lock lock(state_->mu);
    state_->idle_cv.wait_until(lock, requests_until, [this] { return state_->active == 0; });
  }
  for (auto& c : snapshot()) c->close(CloseScope::Any);
  if (stop_api_) stop_api_();
  // Give the io threads a moment to run the closes, so that no handler of this server is
  // still inside the hub when the caller goes on to stop it.
  const auto now = std::chrono::steady_clock::now();
  const auto settle = std::min(now + 1s, std::max(until, now + 50ms));
  std::unique_lock lock(state_->mu);
  state_->idle_cv.wait_until(lock, settle, [this] { return state_->connections.empty(); });
}

ServerLoad Server::load() const {
  ServerLoad load;
  {
    std::lock_guard lock(state_->mu);
    load.connections = state_->connections.size();
  }
  load.body_bytes = state_->body_bytes.load();
  return load;
}

std::string display_address(std::string_view listen) {
  if (!listen.empty() && listen.front() == ':') return "localhost" + std::string(listen);
  return std::string(listen);
}

}  // namespace dororiruvi::web
