#include "store/store.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"

namespace dororiruvi::store {
namespace {

constexpr std::string_view kFileName = "scenarios.json";
constexpr std::string_view kHistoryDir = "history";
constexpr std::string_view kVersionSuffix = ".json";

bool is_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_safe_byte(unsigned char c) { return is_plain_byte(c) || c == '_'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lowercase is never written, so it never reads back either: one name per id
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts at s[i] (i points at a byte >= 0x80), or 1 when the
// bytes there are not a valid sequence: then each stray byte counts as a character of its own.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  if (i + len > s.size()) return 1;
  if (at(i + 1) < lo || at(i + 1) > hi) return 1;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_continuation(at(i + k))) return 1;
  }
  return len;
}

// Reads exactly n decimal digits; nothing when any of them is not a digit.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t n) {
  int value = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string version_file_name(std::int64_t stamp) {
  return format_stamp(stamp) + std::string(kVersionSuffix);
}

// Keeps the newest kHistoryLimit versions of one scenario. Names sort in time order, so the
// newest are the greatest.
void trim_history(const std::string& dir) {
  auto names = list_dir(dir, Entries::RegularFiles);
  if (!names) return;
  std::vector<std::string> versions;
  for (auto& name : *names) {
    if (name.ends_with(kVersionSuffix)) versions.push_back(std::move(name));
  }
  if (versions.size() <= kHistoryLimit) return;
  std::sort(versions.begin(), versions.end(), std::greater<>());
  for (std::size_t i = kHistoryLimit; i < versions.size(); ++i) {
    (void)remove_file(join_path(dir, versions[i]));
  }
}

}  // namespace

Json to_json(const Position& position) {
  return Json{{"id", position.id}, {"x", json_number(position.x)}, {"y", json_number(position.y)}};
}

Json to_json(const Version& version) {
  return Json{{"stamp", version.stamp},
              {"name", version.name},
              {"nodeCount", version.node_count},
              {"wireCount", version.wire_count}};
}

Result<Position> position_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "позиция"));
  Position p;
  DR_TRY_VOID(read_members(j, "id", p.id, "x", p.x, "y", p.y));
  return p;
}

Result<Version> version_from_json(const Json& j) {
  DR_TRY_VOID(expect_object(j, "версия"));
  Version v;
  DR_TRY_VOID(read_members(j, "stamp", v.stamp, "name", v.name, "nodeCount", v.node_count, "wireCount", v.wire_count));
  return v;
}

std::string history_name(std::string_view id) { return percent_encode(id, is_plain_byte); }

std::optional<std::string> id_from_history_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string id;
  id.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_plain_byte(c)) {
      id.push_back(name[i]);
      continue;
    }
    if (c != '%' || i + 2 >= name.size()) return std::nullopt;
    const int hi = hex_value(name[i + 1]);
    const int lo = hex_value(name[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (is_plain_byte(byte)) return std::nullopt;  // written as itself, never escaped
    id.push_back(static_cast<char>(byte));
    i += 2;
  }
  return id;
}

std::string legacy_history_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out.push_back(is_safe_byte(c) ? static_cast<char>(c) : '_');
      ++i;
    } else {
      out.push_back('_');
      i += utf8_sequence_length(id, i);
    }
  }
  return out;
}

std::string format_stamp(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> moment{milliseconds{unix_ms}};
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

std::optional<std::int64_t> parse_stamp(std::string_view text) {
  using namespace std::chrono;
  // YYYYMMDD-HHMMSS.mmm
  if (text.size() != 19 || text[8] != '-' || text[15] != '.') return std::nullopt;
  const auto y = read_digits(text, 0, 4);
  const auto mo = read_digits(text, 4, 2);
  const auto d = read_digits(text, 6, 2);
  const auto h = read_digits(text, 9, 2);
  const auto mi = read_digits(text, 11, 2);
  const auto s = read_digits(text, 13, 2);
  const auto ms = read_digits(text, 16, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const auto moment = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
  return duration_cast<milliseconds>(moment.time_since_epoch()).count();
}

ScenarioStore::ScenarioStore(std::string data_dir, Clock clock)
    : dir_(std::move(data_dir)),
      path_(join_path(dir_, kFileName)),
      clock_(clock ? std::move(clock) : Clock(unix_millis_now)) {}

Result<std::unique_ptr<ScenarioStore>> ScenarioStore::open(const std::string& data_dir, Clock clock) {
  if (auto made = make_dirs(data_dir, 0755); !made) return fail(wrap("каталог данных", made.error()));
  std::unique_ptr<ScenarioStore> store(new ScenarioStore(data_dir, std::move(clock)));
  auto text = read_file(store->path_);
  if (!text) {
    // The file appears with the first change.
    if (text.error().is_not_found()) return store;
    return fail(wrap("чтение сценариев", text.error()));
  }
  auto bundle = model::parse_bundle(*text);
  if (!bundle) return fail(wrap("разбор сценариев", bundle.error()));
  for (auto& scenario : bundle->scenarios) {
    // The store never writes an id twice; should a hand-edited file do so, the later scenario
    // gets an id of its own rather than silently replacing the earlier one.
    if (scenario.id.empty() || store->items_.contains(scenario.id)) scenario.id = new_id();
    store->order_.push_back(scenario.id);
    store->items_.emplace(scenario.id, std::move(scenario));
  }
  store->adopt_legacy_history();
  return store;
}

std::vector<model::Scenario> ScenarioStore::list() const {
  std::shared_lock lock(mu_);
  std::vector<model::Scenario> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    if (const auto it = items_.find(id); it != items_.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<model::Scenario> ScenarioStore::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

Result<model::Scenario> ScenarioStore::save(model::Scenario scenario) {
  DR_TRY_VOID(model::check_scenario_depth(scenario));
  if (scenario.id.empty()) scenario.id = new_id();
  if (scenario.name.empty()) scenario.name = kDefaultName;
  scenario.updated_at = clock_();

  std::lock_guard change(change_mu_);
  // The history receives the version being replaced.
  if (auto previous = get(scenario.id)) archive(*previous);
  {
    std::unique_lock lock(mu_);
    if (!items_.contains(scenario.id)) order_.push_back(scenario.id);
    items_.insert_or_assign(scenario.id, scenario);
  }
  DR_TRY_VOID(flush());
  return scenario;
}

Result<bool> ScenarioStore::update_layout(const std::string& id, const std::vector<Position>& positions) {
  std::lock_guard change(change_mu_);
  {
    std::unique_lock lock(mu_);
    const auto it = items_.find(id);
    if (it == items_.end()) return false;
    std::unordered_map<std::string_view, const Position*> wanted;
    for (const auto& p : positions) wanted.insert_or_assign(p.id, &p);
    bool moved = false;
    for (auto& node : it->second.nodes) {
      const auto w = wanted.find(node.id);
      if (w == wanted.end()) continue;
      if (node.x != w->second->x || node.y != w->second->y) {
        node.x = w->second->x;
        node.y = w->second->y;
        moved = true;
      }
    }
    if (!moved) return true;
  }
  DR_TRY_VOID(flush());
  return true;
}

Result<void> ScenarioStore::remove(const std::string& id) {
  std::lock_guard change(change_mu_);
  if (auto previous = get(id)) archive(*previous);
  {
    std::unique_lock lock(mu_);
    items_.erase(id);
    if (const auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
  }
  return flush();
}

Result<void> ScenarioStore::replace(std::vector<model::Scenario> scenarios) {
  std::lock_guard change(change_mu_);
  // Whatever the import replaces with something else or drops goes to its history first, as a
  // save would, so the history window can bring it back.
  std::unordered_map<std::string, const model::Scenario*> incoming;
  for (const auto& scenario : scenarios) {
    if (!scenario.id.empty()) incoming.emplace(scenario.id, &scenario);  // the first of an id keeps it
  }
  for (const auto& current : list()) {
    const auto it = incoming.find(current.id);
    if (it == incoming.end() || model::to_json(*it->second) != model::to_json(current)) archive(current);
  }
  {
    std::unique_lock lock(mu_);
    items_.clear();
    order_.clear();
    for (auto& scenario : scenarios) {
      if (scenario.id.empty() || items_.contains(scenario.id)) scenario.id = new_id();
      order_.push_back(scenario.id);
      items_.emplace(scenario.id, std::move(scenario));
    }
  }
  return flush();
}

model::Bundle ScenarioStore::bundle() const { return model::Bundle{1, list()}; }

std::vector<Version> ScenarioStore::history(const std::string& id) const {
  const std::string dir = history_dir(id);
  auto names = list_dir(dir, Entries::RegularFiles);
  if (!names) return {};
  std::vector<std::pair<std::string, Version>> found;
  for (const auto& name : *names) {
    if (!name.ends_with(kVersionSuffix)) continue;
    auto text = read_file(join_path(dir, name));
    if (!text) continue;
    auto scenario = model::parse_scenario(*text);
    if (!scenario) continue;
    Version v;
    v.stamp = parse_stamp(std::string_view(name).substr(0, name.size() - kVersionSuffix.size())).value_or(0);
    v.name = std::move(scenario->name);
    v.node_count = static_cast<std::int64_t>(scenario->nodes.size());
    v.wire_count = static_cast<std::int64_t>(scenario->wires.size());
    found.emplace_back(name, std::move(v));
  }
  // Names break ties between files whose names do not parse, so the order is stable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.stamp != b.second.stamp) return a.second.stamp > b.second.stamp;
    return a.first > b.first;
  });
  std::vector<Version> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

std::vector<ScenarioStore::Removed> ScenarioStore::removed() const {
  auto names = list_dir(join_path(dir_, kHistoryDir), Entries::All);
  if (!names) return {};
  std::vector<Removed> out;
  for (const auto& name : *names) {
    auto id = id_from_history_name(name);
    if (!id || get(*id)) continue;  // a legacy directory, or a scenario still present
    auto versions = history(*id);
    if (versions.empty()) continue;
    out.push_back(Removed{std::move(*id), std::move(versions.front())});
  }
  std::sort(out.begin(), out.end(), [](const Removed& a, const Removed& b) {
    if (a.last.stamp != b.last.stamp) return a.last.stamp > b.last.stamp;
    return a.id < b.id;
  });
  return out;
}

std::optional<model::Scenario> ScenarioStore::version(const std::string& id, std::int64_t stamp_ms) const {
  auto text = read_file(join_path(history_dir(id), version_file_name(stamp_ms)));
  if (!text) return std::nullopt;
  auto scenario = model::parse_scenario(*text);
  if (!scenario) return std::nullopt;
  return std::move(*scenario);
}

std::string ScenarioStore::new_id() {
  unsigned char bytes[8];
  ssize_t got = -1;
  do {
    got = ::getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return textf("id%d", static_cast<long long>(nanos));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

std::string ScenarioStore::history_dir(std::string_view id) const {
  return join_path(join_path(dir_, kHistoryDir), history_name(id));
}

void ScenarioStore::adopt_legacy_history() {
  // Only ids outside A-Z, a-z, 0-9 and "-" have a legacy name of their own; for the others both
  // names are the same directory.
  std::unordered_map<std::string, std::vector<std::string>> claims;
  for (const auto& id : order_) {
    std::string legacy = legacy_history_name(id);
    if (legacy != history_name(id)) claims[std::move(legacy)].push_back(id);
  }
  const std::string root = join_path(dir_, kHistoryDir);
  for (const auto& [legacy, ids] : claims) {
    // Shared by several present ids: whose versions are whose cannot be told, so none takes it.
    if (ids.size() != 1) continue;
    const std::string from = join_path(root, legacy);
    const std::string to = history_dir(ids.front());
    if (!file_exists(from) || file_exists(to)) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) continue;  // left to be read by hand
  }
}

void ScenarioStore::archive(const model::Scenario& scenario) {
  if (scenario.id.empty()) return;
  const std::string dir = history_dir(scenario.id);
  // A history that cannot be written never stops the change it belongs to.
  if (!make_dirs(dir, 0755)) return;
  // Two versions archived within one millisecond (or after the clock stepped back) take the
  // next free millisecond: overwriting a name would lose the older version, and going back in
  // time would sort the newer one below it and trim it first.
  std::int64_t stamp = clock_();
  std::int64_t& last = last_stamp_[dir];
  if (stamp <= last) stamp = last + 1;
  while (file_exists(join_path(dir, version_file_name(stamp)))) ++stamp;
  last = stamp;
  (void)write_file_atomic(join_path(dir, version_file_name(stamp)),
                          json_text(model::to_json(scenario), JsonStyle::Indented), 0644);
  trim_history(dir);
}

Result<void> ScenarioStore::flush() {
  const std::string text = json_text(model::to_json(bundle()), JsonStyle::Indented);
  auto written = write_file_atomic(path_, text, 0644);
  if (written) return {};
  // Only a failure to write the new image is ours to name; a failed rename speaks for itself.
  if (written.error().kind() == ErrorKind::Rename) return written;
  return fail(wrap("запись сценариев", written.error()));
}

}  // namespace dororiruvi::store
