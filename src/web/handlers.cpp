#include "web/handlers.h"

#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/memory.h"
#include "base/text.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/engine.h"
#include "engine/env.h"
#include "model/scenario.h"
#include "runs/runs.h"
#include "store/store.h"
#include "vars/vars.h"
#include "web/gzip.h"
#include "web/settings_handlers.h"

namespace dororiruvi::web {
namespace {

constexpr std::string_view kScenarioNotFound = "сценарий не найден";
constexpr std::string_view kNotRunning = "сценарий не запущен — включите его и сохраните";
constexpr std::string_view kNoConfig = "конфигурация контроллеров ещё не получена";
constexpr std::string_view kBadStamp = "неверная отметка версии";
constexpr std::string_view kNoVersion = "версия не найдена";
constexpr std::string_view kNoRun = "запуск не найден: история хранит только последние запуски";
constexpr std::string_view kBadScenario = "не удалось разобрать сценарий: ";
constexpr std::string_view kChangedElsewhere =
    "сценарий уже изменён в другом окне или другим пользователем — загрузите сохранённую версию или сохраните поверх неё";
constexpr std::string_view kBadBundle = "файл не похож на набор сценариев: ";
constexpr std::string_view kPasswordDropped =
    "пароль брокера сброшен: адрес брокера изменился, а новый пароль не введён";

Json errors_json(const std::vector<engine::CompileError>& errors) {
  if (errors.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& e : errors) list.push_back(engine::to_json(e));
  return list;
}

// "mode=merge" among the query's parameters: the import adds and updates instead of replacing all.
bool merge_mode(std::string_view query) {
  for (const auto& part : split(query, "&")) {
    if (part == "mode=merge") return true;
  }
  return false;
}

// What an import does to the stored set, told in its answer so the editor can say it afterwards.
struct ImportCounts {
  std::size_t replaced = 0;  // stored scenarios whose id the file carries
  std::size_t added = 0;     // scenarios of the file that become new ones
  std::size_t removed = 0;   // stored scenarios the file drops (replace-all only)
};

// The same rules as the store's replace and the merge below: an empty id always adds; an id
// repeated within the file adds under a new id when replacing all, and takes its first's place
// when merging.
ImportCounts count_import(const std::vector<model::Scenario>& stored, const std::vector<model::Scenario>& file,
                          bool merge) {
  std::unordered_set<std::string_view> present;
  for (const auto& s : stored) present.insert(s.id);
  std::unordered_set<std::string_view> seen;
  ImportCounts counts;
  for (const auto& s : file) {
    if (!s.id.empty() && seen.insert(s.id).second) {
      ++(present.contains(s.id) ? counts.replaced : counts.added);
    } else if (s.id.empty() || !merge) {
      ++counts.added;
    }
  }
  if (!merge) {
    for (const auto& id : present) {
      if (!seen.contains(id)) ++counts.removed;
    }
  }
  return counts;
}

// strconv-style: optional sign, decimal digits, the whole text, within 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The bootstrap's costly members (the catalogue of every device with its values above all) as
// written text, kept until the hub reports a change of that kind. Building them costs
// milliseconds with hundreds of devices, and the editor and any poller ask again and again while
// nothing changed.
//
// Thread rule: each slot's mu guards its text and text_gen; gen is bumped without a lock by the
// hub's threads through the watcher. A text is kept only when no change was reported while it
// was being built, so a stale text never outlives the report of the change that made it stale.
// The watcher holds the slots weakly: the hub may call it once more after it was removed.
class Cache {
 public:
  // About 6,000 devices with their values: a large home's catalogue is kept, so its editor
  // starts from memory rather than from a rebuild of every device on every request.
  static constexpr std::size_t kMaxKeptText = 4 * 1024 * 1024;

  enum Piece : std::size_t { kCatalog, kLogs, kScenarios, kStatus, kValues, kPieces };

  // build gives the piece's JSON text.
  std::shared_ptr<const std::string> get(Piece piece, const std::function<std::string()>& build) {
    Slot& slot = shared_->slots[piece];
    const std::uint64_t gen = slot.gen.load(std::memory_order_acquire);
    const bool enabled = shared_->enabled.load(std::memory_order_acquire);
    if (enabled) {
      std::lock_guard lock(slot.mu);
      if (slot.text && slot.text_gen == gen) return slot.text;
    }
    auto text = std::make_shared<const std::string>(build());
    std::shared_ptr<const std::string> replaced;
    // A home's catalogue is a few hundred KB; one of many MB comes of a flood of made-up
    // devices, and is built again on each request rather than kept.
    if (enabled && text->size() <= kMaxKeptText) {
      std::lock_guard lock(slot.mu);
      if (slot.gen.load(std::memory_order_acquire) == gen) {
        replaced = std::exchange(slot.text, text);
        slot.text_gen = gen;
      }
    }
    // Growing a text of megabytes leaves its smaller copies behind, and the text it replaces
    // goes too: give that memory back rather than keep the process at its peak.
    const std::size_t old_size = replaced ? replaced->size() : 0;
    replaced.reset();
    if (text->size() >= kReleaseThreshold || old_size >= kReleaseThreshold) release_free_memory();
    return text;
  }

  void invalidate_all() { shared_->invalidate_all(); }

  // Follows the hub's changes; nothing is cached before this or after stop().
  void start(app::App& app) {
    std::weak_ptr<Shared> weak = shared_;
    auto cancel = app.watch_changes([weak](std::string_view type) {
      if (auto shared = weak.lock()) shared->changed(type);
    });
    {
      std::lock_guard lock(cancel_mu_);
      cancel_ = std::move(cancel);
    }
    invalidate_all();
    shared_->enabled.store(true, std::memory_order_release);
  }

  void stop() {
    shared_->enabled.store(false, std::memory_order_release);
    std::function<void()> cancel;
    {
      std::lock_guard lock(cancel_mu_);
      cancel.swap(cancel_);
    }
    if (cancel) cancel();
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> gen{0};
    std::mutex mu;
    std::shared_ptr<const std::string> text;
    std::uint64_t text_gen = 0;
  };

  struct Shared {
    std::array<Slot, kPieces> slots;
    std::atomic<bool> enabled{false};

    void invalidate(Piece piece) { slots[piece].gen.fetch_add(1, std::memory_order_acq_rel); }
    void invalidate_all() {
      for (std::size_t p = 0; p < kPieces; ++p) invalidate(static_cast<Piece>(p));
    }

    void changed(std::string_view type) {
      if (type == "value") {
        // The catalogue first: a reader that finds the new values finds it fresh too.
        invalidate(kCatalog);
        invalidate(kValues);
      } else if (type == "devices") {
        invalidate(kCatalog);
      } else if (type == "log") {
        invalidate(kLogs);
      } else if (type == "scenarios") {
        invalidate(kScenarios);
      } else if (type == "status") {
        invalidate(kStatus);
        invalidate(kCatalog);  // a reconnect may come with a new prefix
      } else if (type != "trace") {
        invalidate_all();  // a kind this cache does not know
      }
    }
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex cancel_mu_;
  std::function<void()> cancel_;  // guarded by cancel_mu_
};

// The gzip coding of an answer made of kept texts, itself kept while it is made of the texts
// the cache holds now and the same rest: an editor that opens on a quiet home of thousands of
// devices then gets its bootstrap without megabytes being assembled and coded again. The texts
// are held weakly, so a replaced catalogue is not kept alive for the sake of its coding, and
// compared by owner, so a new text at a freed one's address is never taken for it.
class CodedAnswer {
 public:
  using Texts = std::vector<std::shared_ptr<const std::string>>;

  std::shared_ptr<const std::string> find(const Texts& texts, std::string_view rest) const {
    std::lock_guard lock(mu_);
    if (!coded_ || rest != rest_ || texts.size() != texts_.size()) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts_[i].owner_before(texts[i]) || texts[i].owner_before(texts_[i])) return nullptr;
    }
    return coded_;
  }

  void keep(const Texts& texts, std::string rest, std::shared_ptr<const std::string> coded) {
    std::lock_guard lock(mu_);
    texts_.assign(texts.begin(), texts.end());
    rest_ = std::move(rest);
    coded_ = std::move(coded);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<const std::string>> texts_;
  std::string rest_;
  std::shared_ptr<const std::string> coded_;
};

class Api {
 public:
  Api(app::App& app, std::string version) : app_(app), version_(std::move(version)) { cache_.start(app_); }

  void stop() { cache_.stop(); }

  Response bootstrap(const Request& req) {
    // Assembled as text, member by member in ascending key order: the catalogue and the specs
    // are the bulk of it, and the specs never change once the blocks are registered.
    const config::Config settings = app_.settings_snapshot();
    const CodedAnswer::Texts kept = {
        catalog_text(),
        cache_.get(Cache::kLogs, [this] { return json_text(app_.logs_json()); }),
        summaries_text(),
        cache_.get(Cache::kStatus, [this] { return json_text(app_.status_json()); }),
        cache_.get(Cache::kValues, [this] { return app_.values_text(); }),
    };
    const auto& catalog = kept[0];
    const auto& values = kept[4];
    const std::array<std::string, 5> small = {
        json_text(config::to_json(settings.location)), json_text(config::to_json(settings.mqtt)),
        json_text(telegram_view(settings.telegram)), json_text(vars::to_json(app_.vars().list())),
        json_text(Json(version_))};
    std::string rest;
    for (const auto& text : small) rest.append(text).push_back('\0');
    const bool coded = accepts_gzip(req.accept_encoding);
    Response r;
    r.content_type = std::string(kJsonType);
    if (coded) {
      if (auto found = bootstrap_coded_.find(kept, rest)) {
        r.gzipped = std::move(found);
        return r;
      }
    }
    std::string body;
    // One allocation for the whole answer, however large the catalogue grew.
    body.reserve(catalog->size() + values->size() + specs_text().size() + 64 * 1024);
    const auto member = [&body](std::string_view key, std::string_view text) {
      body.push_back(body.empty() ? '{' : ',');
      body.push_back('"');
      body.append(key);
      body.append("\":");
      body.append(text);
    };
    member("catalog", *catalog);
    member("location", small[0]);
    member("logs", *kept[1]);
    member("scenarios", *kept[2]);
    member("settings", small[1]);
    member("specs", specs_text());
    member("status", *kept[3]);
    member("telegram", small[2]);
    member("values", *values);
    member("vars", small[3]);
    member("version", small[4]);
    body.append("}\n");
    if (coded) {
      if (auto gz = std::make_shared<const std::string>(gzip(body, kFastLevel)); !gz->empty()) {
        bootstrap_coded_.keep(kept, std::move(rest), gz);
        r.gzipped = std::move(gz);
      }
    }
    r.body = std::move(body);
    return r;
  }

  Response catalog(const Request&) { return text_response(*catalog_text()); }

  Response list_scenarios(const Request&) { return text_response(*summaries_text()); }

  Response save_scenario(const Request& req) {
    auto body = decode_body(req.body);
    Result<model::Scenario> scenario = body ? model::scenario_from_json(*body) : fail(body.error());
    if (!scenario) return error_response(400, std::string(kBadScenario) + scenario.error().text());
    if (auto depth = model::check_scenario_depth(*scenario); !depth) {
      return error_response(400, std::string(kBadScenario) + depth.error().text());
    }
    // A conditional save is checked and made as one step: two editors that started from the
    // same version cannot both pass the check.
    std::unique_lock conditional(save_mu_, std::defer_lock);
    if (!req.if_match.empty()) {
      conditional.lock();
      const auto stored = app_.scenarios().get(scenario->id);
      if (!matches(req.if_match, stored ? stored->updated_at : 0)) return error_response(412, kChangedElsewhere);
    }
    auto saved = app_.save_scenario(std::move(*scenario));
    if (!saved) return error_response(500, saved.error().text());
    Json reply = Json::object();
    reply["errors"] = errors_json(saved->errors);
    reply["scenario"] = model::to_json(saved->scenario);
    return json_response(200, reply);
  }

  Response get_scenario(const Request& req) {
    const auto scenario = app_.scenarios().get(std::string(req.param("id")));
    if (!scenario) return error_response(404, kScenarioNotFound);
    return json_response(200, model::to_json(*scenario));
  }

  Response delete_scenario(const Request& req) {
    auto removed = app_.remove_scenario(std::string(req.param("id")));
    if (!removed) return error_response(500, removed.error().text());
    return ok_response();
  }

  Response trigger_scenario(const Request& req) {
    // A missing or broken body is no error: whatever could be read is used.
    std::string node_id;
    std::string payload;
    if (auto body = decode_body(req.body); body && body->is_object()) {
      if (auto v = json_get_string(*body, "nodeId")) node_id = std::move(*v);
      if (auto v = json_get_string(*body, "payload")) payload = std::move(*v);
    }
    if (payload.empty()) payload = "True";
    const auto started = app_.run_by_hand(req.param("id"), node_id, std::move(payload));
    switch (started.status) {
      case app::App::ByHand::Status::NotRunning: return error_response(409, kNotRunning);
      // An id that names no trigger is not reported, as ever; only a trigger's run has an id.
      case app::App::ByHand::Status::NotTrigger: return ok_response();
      case app::App::ByHand::Status::Started: break;
    }
    Json j = Json::object();
    j["ok"] = true;
    j["run"] = started.run;
    return json_response(200, j);
  }

  Response scenario_runs(const Request& req) {
    const std::string id(req.param("id"));
    if (!app_.scenarios().get(id)) return error_response(404, kScenarioNotFound);
    return json_response(200, app_.runs().list_json(id));
  }

  Response scenario_run(const Request& req) {
    const std::string id(req.param("id"));
    if (!app_.scenarios().get(id)) return error_response(404, kScenarioNotFound);
    const auto run = parse_int64(req.param("run"));
    if (!run || *run <= 0) return error_response(404, kNoRun);
    auto found = app_.runs().run_json(id, static_cast<std::uint64_t>(*run));
    if (!found) return error_response(404, kNoRun);
    return json_response(200, *found);
  }

  Response save_layout(const Request& req) {
    auto body = decode_object(req.body);
    if (!body) return error_response(400, body.error().text());
    std::vector<store::Position> positions;
    if (const auto it = body->find("positions"); it != body->end() && !it->is_null()) {
      if (!it->is_array()) {
        return error_response(400, textf("поле %q: ожидался массив, получено %s", "positions", json_type_name(*it)));
      }
      for (const auto& p : *it) {
        auto position = store::position_from_json(p);
        if (!position) return error_response(400, position.error().text());
        positions.push_back(std::move(*position));
      }
    }
    auto found = app_.update_layout(std::string(req.param("id")), positions);
    if (!found) return error_response(500, found.error().text());
    if (!*found) return error_response(404, kScenarioNotFound);
    return ok_response();
  }

  Response scenario_history(const Request& req) {
    Json list = Json::array();
    for (const auto& v : app_.scenarios().history(std::string(req.param("id")))) list.push_back(store::to_json(v));
    return json_response(200, list);
  }

  // Scenarios that are gone (deleted, or dropped by an import) but can still be restored.
  Response removed_scenarios(const Request&) {
    Json list = Json::array();
    for (const auto& r : app_.scenarios().removed()) {
      Json entry = store::to_json(r.last);
      entry["id"] = r.id;
      list.push_back(std::move(entry));
    }
    return json_response(200, list);
  }

  Response scenario_version(const Request& req) {
    const auto stamp = parse_int64(req.param("stamp"));
    if (!stamp) return error_response(400, kBadStamp);
    const auto version = app_.scenarios().version(std::string(req.param("id")), *stamp);
    if (!version) return error_response(404, kNoVersion);
    return json_response(200, model::to_json(*version));
  }

  Response save_settings(const Request& req) {
    auto body = decode_object(req.body);
    if (!body) return error_response(400, body.error().text());
    auto mqtt = config::mqtt_from_json(*body);
    if (!mqtt) return error_response(400, mqtt.error().text());
    auto done = app_.reconnect(*mqtt);
    cache_.invalidate_all();
    if (!done) return error_response(500, done.error().text());
    Json reply = Json::object();
    if (*done == config::StoredPassword::Dropped) reply["note"] = kPasswordDropped;
    reply["ok"] = true;
    reply["settings"] = config::to_json(app_.settings_snapshot().mqtt);
    return json_response(200, reply);
  }

  Response publish(const Request& req) {
    auto body = decode_object(req.body);
    if (!body) return error_response(400, body.error().text());
    std::string device, property, value;
    bool retain = false;
    if (auto read = read_members(*body, "deviceId", device, "property", property, "value", value, "retain", retain);
        !read) {
      return error_response(400, read.error().text());
    }
    if (auto sent = app_.publish(device, property, value, retain); !sent) {
      return error_response(502, sent.error().text());
    }
    return ok_response();
  }

  Response export_bundle(const Request&) {
    Response r = json_response(200, model::to_json(app_.scenarios().bundle()));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"zorv-scenarios.json\"");
    return r;
  }

  Response import_bundle(const Request& req) {
    auto body = decode_body(req.body);
    Result<model::Bundle> bundle = body ? model::bundle_from_json(*body) : fail(body.error());
    if (!bundle) return error_response(400, std::string(kBadBundle) + bundle.error().text());
    const std::size_t count = bundle->scenarios.size();
    std::vector<model::Scenario> list = std::move(bundle->scenarios);
    const bool merge = merge_mode(req.query);
    // A save that lands between this read and the import can make the counts one off; the
    // import itself still archives whatever it finds at that moment.
    std::vector<model::Scenario> stored = app_.scenarios().list();
    const ImportCounts counts = count_import(stored, list, merge);
    if (merge) {
      // The file's scenarios take the place of those with their id; the others stay, and new
      // ones come after them.
      std::vector<model::Scenario> merged = std::move(stored);
      std::unordered_map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < merged.size(); ++i) at.emplace(merged[i].id, i);
      for (auto& scenario : list) {
        const auto it = scenario.id.empty() ? at.end() : at.find(scenario.id);
        if (it != at.end()) {
          merged[it->second] = std::move(scenario);
        } else {
          if (!scenario.id.empty()) at.emplace(scenario.id, merged.size());
          merged.push_back(std::move(scenario));
        }
      }
      list = std::move(merged);
    }
    auto done = app_.import_scenarios(bundle->version, std::move(list));
    if (!done) return error_response(500, done.error().text());
    Json reply = Json::object();
    reply["added"] = counts.added;
    reply["count"] = count;
    reply["ok"] = true;
    reply["removed"] = counts.removed;
    reply["replaced"] = counts.replaced;
    return json_response(200, reply);
  }

  Response config_raw(const Request&) {
    auto raw = app_.raw_config();
    if (!raw) return error_response(404, kNoConfig);
    Response r;
    r.content_type = std::string(kJsonType);
    r.body = std::move(*raw);
    return r;
  }

 private:
  static Response text_response(const std::string& text) {
    Response r;
    r.content_type = std::string(kJsonType);
    r.body.reserve(text.size() + 1);
    r.body.append(text).push_back('\n');
    return r;
  }

  std::shared_ptr<const std::string> catalog_text() {
    return cache_.get(Cache::kCatalog, [this] { return app_.catalog_text(); });
  }
  std::shared_ptr<const std::string> summaries_text() {
    return cache_.get(Cache::kScenarios, [this] { return json_text(app_.scenario_summaries_json()); });
  }

  const std::string& specs_text() {
    std::call_once(specs_once_, [this] {
      Json list = Json::array();
      for (const auto& spec : engine::block_types().specs()) list.push_back(engine::to_json(spec));
      specs_ = json_text(list);
    });
    return specs_;
  }

  // If-Match: "<updatedAt>" (a list, "*" and weak tags as the header allows) against the stored
  // scenario's updatedAt, 0 when there is none.
  static bool matches(std::string_view header, std::int64_t updated_at) {
    for (auto tag : split(header, ",")) {
      std::string_view t = trim_space(tag);
      if (t == "*") return updated_at != 0;
      if (t.starts_with("W/")) t.remove_prefix(2);
      if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
      if (const auto v = parse_int64(t); v && *v == updated_at) return true;
    }
    return false;
  }

  app::App& app_;
  const std::string version_;
  std::mutex save_mu_;  // held by a conditional save across its check and its save
  std::once_flag specs_once_;
  std::string specs_;  // written once under specs_once_
  Cache cache_;
  CodedAnswer bootstrap_coded_;
};

}  // namespace

Result<Json> decode_body(std::string_view body) {
  if (trim_space(body).empty()) return fail("EOF", ErrorKind::Invalid);
  Json j = DR_TRY(parse_json(body, JsonErrorWords::Request));
  if (j.is_null()) return Json::object();
  return j;
}

Result<Json> decode_object(std::string_view body) {
  Json j = DR_TRY(decode_body(body));
  DR_TRY_VOID(expect_object(j, {}, ObjectNoun::JsonObject));
  return j;
}

std::function<void()> add_api_routes(Router& router, app::App& app, std::string version) {
  auto api = std::make_shared<Api>(app, std::move(version));
  const auto bind = [api](Response (Api::*method)(const Request&)) {
    return [api, method](const Request& req) { return ((*api).*method)(req); };
  };
  router.add("GET", "/api/bootstrap", bind(&Api::bootstrap));
  router.add("GET", "/api/catalog", bind(&Api::catalog));
  router.add("GET", "/api/scenarios", bind(&Api::list_scenarios));
  router.add("POST", "/api/scenarios", bind(&Api::save_scenario), Runs::Blocking);
  router.add("GET", "/api/scenarios/{id}", bind(&Api::get_scenario));
  router.add("DELETE", "/api/scenarios/{id}", bind(&Api::delete_scenario), Runs::Blocking);
  router.add("POST", "/api/scenarios/{id}/trigger", bind(&Api::trigger_scenario), Runs::Blocking);
  router.add("POST", "/api/scenarios/{id}/layout", bind(&Api::save_layout), Runs::Blocking);
  router.add("GET", "/api/scenarios/{id}/runs", bind(&Api::scenario_runs));
  router.add("GET", "/api/scenarios/{id}/runs/{run}", bind(&Api::scenario_run));
  router.add("GET", "/api/scenarios/{id}/history", bind(&Api::scenario_history), Runs::Blocking);
  router.add("GET", "/api/scenarios/{id}/history/{stamp}", bind(&Api::scenario_version), Runs::Blocking);
  router.add("GET", "/api/history", bind(&Api::removed_scenarios), Runs::Blocking);
  router.add("POST", "/api/settings", bind(&Api::save_settings), Runs::Blocking);
  router.add("POST", "/api/publish", bind(&Api::publish), Runs::Blocking);
  router.add("GET", "/api/export", bind(&Api::export_bundle));
  router.add("POST", "/api/import", bind(&Api::import_bundle), Runs::Blocking);
  router.add("GET", "/api/config-raw", bind(&Api::config_raw));
  add_settings_routes(router, app);
  add_help_routes(router);
  add_vars_routes(router, app);
  return [api] { api->stop(); };
}

}  // namespace dororiruvi::web
