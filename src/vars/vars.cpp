#include "vars/vars.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace dororiruvi::vars {

namespace {

constexpr std::string_view kFileName = "variables.json";

// One member of the file; the name is the member's key.
Result<Value> value_from_json(const std::string& name, const Json& j) {
  if (!j.is_object()) return fail(textf("переменная %q: ожидался объект", name), ErrorKind::Invalid);
  Value v;
  v.name = name;
  if (const auto it = j.find("value"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(textf("переменная %q: значение не строка", name), ErrorKind::Invalid);
    v.value = it->get<std::string>();
  }
  if (const auto it = j.find("updatedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return fail(textf("переменная %q: updatedAt не целое число", name), ErrorKind::Invalid);
    }
    v.updated_at = it->get<std::int64_t>();
  }
  // Whatever the file says: it only ever holds variables that persist.
  v.persist = true;
  return v;
}

// Changes since the file was last written, one JSON object a line:
// {"name":N,"value":V,"updatedAt":T}, or {"name":N,"delete":true} when N no longer persists.
constexpr std::string_view kLogName = "variables.log";

// Below this the log is appended to even when the file is smaller.
constexpr std::size_t kMinLogBytes = 64 * 1024;

// A persistent variable (or, given nothing, the end of one) as a line of the log.
std::string log_line_of(const std::string& name, const Value* v) {
  Json j = Json::object();
  j["name"] = name;
  if (v == nullptr) {
    j["delete"] = true;
  } else {
    j["value"] = v->value;
    j["updatedAt"] = v->updated_at;
  }
  return json_text(j);
}

bool sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

}  // namespace

Json to_json(const Value& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["value"] = v.value;
  j["persist"] = v.persist;
  j["updatedAt"] = v.updated_at;
  return j;
}

Json to_json(const std::vector<Value>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(to_json(v));
  return out;
}

struct VariableStore::Subs {
  std::mutex mu;
  std::uint64_t next_id = 0;  // shared by both lists
  std::shared_ptr<const Subscribers<Change>> vars = std::make_shared<Subscribers<Change>>();
  std::shared_ptr<const Subscribers<Event>> events = std::make_shared<Subscribers<Event>>();

  template <class T>
  static CancelFn add(const std::shared_ptr<Subs>& self, std::shared_ptr<const Subscribers<T>> Subs::*member,
                    std::function<void(const T&)> callback) {
    auto shared = std::make_shared<const std::function<void(const T&)>>(std::move(callback));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(self->mu);
      id = self->next_id++;
      auto next = std::make_shared<Subscribers<T>>(*(self.get()->*member));
      next->list.emplace_back(id, std::move(shared));
      self.get()->*member = std::move(next);
    }
    std::weak_ptr<Subs> weak = self;
    return [weak, member, id] {
      const auto subs = weak.lock();
      if (!subs) return;
      std::lock_guard lock(subs->mu);
      const auto& current = (subs.get()->*member)->list;
      const auto it = std::find_if(current.begin(), current.end(), [id](const auto& e) { return e.first == id; });
      if (it == current.end()) return;
      auto next = std::make_shared<Subscribers<T>>(*(subs.get()->*member));
      next->list.erase(next->list.begin() + (it - current.begin()));
      subs.get()->*member = std::move(next);
    };
  }

  template <class T>
  std::shared_ptr<const Subscribers<T>> take(std::shared_ptr<const Subscribers<T>> Subs::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

VariableStore::VariableStore(std::string data_dir)
    : path_(join_path(data_dir, kFileName)), log_path_(join_path(data_dir, kLogName)), subs_(std::make_shared<Subs>()) {
  load();
}

VariableStore::~VariableStore() {
  // Leaves the one file behind: the next start need not replay.
  if (log_bytes_ > 0) compact();
}

std::string too_many_variables_text() {
  return textf("слишком много переменных: не больше %d", static_cast<long long>(kMaxVariables));
}

Change VariableStore::set(std::string_view name, std::string value, bool persist) {
  return *write(name, std::move(value), persist, false);
}

std::optional<Change> VariableStore::set_within_cap(std::string_view name, std::string value, bool persist) {
  return write(name, std::move(value), persist, true);
}

std::optional<Change> VariableStore::write(std::string_view name, std::string value, bool persist, bool capped) {
  const std::int64_t now = unix_millis_now();
  Change change;
  change.name = std::string(name);
  change.value = value;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    auto it = values_.find(change.name);
    bool logged = persist;
    if (it == values_.end()) {
      if (capped && values_.size() >= kMaxVariables) return std::nullopt;
      change.changed = true;
      values_.emplace(change.name, Value{change.name, std::move(value), persist, now});
    } else {
      logged = logged || it->second.persist;
      change.prev = std::move(it->second.value);
      change.changed = change.prev != change.value;
      it->second.value = std::move(value);
      it->second.persist = persist;
      it->second.updated_at = now;
    }
    // Queued while mu_ is held, so the log lists changes of one name in the order memory took them.
    if (logged) ticket = enqueue(log_line_of(change.name, persist ? &values_.at(change.name) : nullptr));
  }
  if (ticket != 0) wait_written(ticket);
  const auto subscribers = subs_->take(&Subs::vars);
  for (const auto& [id, callback] : subscribers->list) (*callback)(change);
  return change;
}

std::optional<std::string> VariableStore::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second.value;
}

void VariableStore::remove(std::string_view name) {
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    const auto it = values_.find(std::string(name));
    if (it == values_.end()) return;
    if (it->second.persist) ticket = enqueue(log_line_of(it->first, nullptr));
    values_.erase(it);
  }
  if (ticket != 0) wait_written(ticket);
}

std::vector<Value> VariableStore::list() const {
  std::vector<Value> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(values_.size());
    for (const auto& [name, v] : values_) out.push_back(v);
  }
  std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a.name < b.name; });
  return out;
}

std::size_t VariableStore::size() const {
  std::shared_lock lock(mu_);
  return values_.size();
}

void VariableStore::emit(std::string_view name, std::string_view payload) {
  const auto subscribers = subs_->take(&Subs::events);
  if (subscribers->list.empty()) return;
  const Event event{std::string(name), std::string(payload)};
  for (const auto& [id, callback] : subscribers->list) (*callback)(event);
}

CancelFn VariableStore::subscribe_vars(std::function<void(const Change&)> callback) {
  return Subs::add(subs_, &Subs::vars, std::move(callback));
}

CancelFn VariableStore::subscribe_events(std::function<void(const Event&)> callback) {
  return Subs::add(subs_, &Subs::events, std::move(callback));
}

std::uint64_t VariableStore::enqueue(std::string line) {
  std::lock_guard lock(flush_mu_);
  pending_ += line;
  pending_.push_back('\n');
  return ++requested_;
}

void VariableStore::wait_written(std::uint64_t ticket) {
  std::unique_lock lock(flush_mu_);
  while (written_ < ticket) {
    if (writing_) {
      flushed_.wait(lock);
      continue;
    }
    // Every line of the tickets covered is in the batch taken here.
    const std::uint64_t covers = requested_;
    std::string batch;
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    write_batch(batch);
    lock.lock();
    writing_ = false;
    written_ = covers;
    flushed_.notify_all();
  }
}

void VariableStore::write_batch(const std::string& batch) {
  // Once the log outgrows the file, one rewrite of the file (from memory, which holds every
  // logged change) replaces both: the cost of a set stays independent of how many there are.
  if (log_bytes_ + batch.size() > std::max(kMinLogBytes, file_bytes_) || !append_log(batch)) compact();
}

bool VariableStore::append_log(const std::string& batch) {
  const bool created = !file_exists(log_path_);
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < batch.size();) {
    const ssize_t n = ::write(fd, batch.data() + done, batch.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && created) ok = sync_dir(dir_of(log_path_));
  if (!ok) return false;
  log_bytes_ += batch.size();
  return true;
}

void VariableStore::compact() {
  // A failed write leaves the old file, the log and the variables in memory as they are; the
  // next persisting write tries again.
  if (!write_file()) return;
  (void)::unlink(log_path_.c_str());
  log_bytes_ = 0;
}

bool VariableStore::write_file() {
  std::map<std::string, Value> kept;  // sorted by name, as the file lists them
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, v] : values_) {
      if (v.persist) kept.emplace(name, v);
    }
  }
  Json file = Json::object();
  for (const auto& [name, v] : kept) file[name] = to_json(v);
  const std::string text = json_text(file, JsonStyle::Indented);
  if (!write_file_atomic(path_, text, 0644)) return false;
  file_bytes_ = text.size();
  return true;
}

void VariableStore::load() {
  auto text = read_file(path_);
  if (!text) {
    if (!text.error().is_not_found()) {
      log_line("vars: " + text.error().text());
      return;  // the log alone would lose what the file holds
    }
    replay_log();
    if (log_bytes_ > 0) compact();
    return;
  }
  std::string problem;
  Json file;
  if (!check_json_depth(*text)) {
    problem = textf("вложенность глубже %d уровней", kMaxJsonDepth);
  } else if (auto parsed = parse_json(*text); !parsed) {
    problem = parsed.error().text();
  } else if (!parsed->is_object()) {
    problem = "ожидался объект JSON";
  } else {
    file = std::move(*parsed);
  }
  if (file.is_object()) {
    for (const auto& [name, member] : file.items()) {
      auto v = value_from_json(name, member);
      if (!v) {
        if (problem.empty()) problem = v.error().text();
        continue;
      }
      values_.insert_or_assign(name, std::move(*v));
    }
  }
  replay_log();
  if (!problem.empty()) {
    // Kept for the user to look at or repair; a fresh file with the readable part takes its place.
    const std::string aside = path_ + ".broken-" + std::to_string(unix_millis_now());
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
      log_line(textf("vars: %s повреждён (%s) и не переименован", path_, problem));
      return;
    }
    log_line(textf("vars: %s повреждён (%s), сохранён как %s; загружено переменных — %d", path_, problem, aside,
                   static_cast<long long>(values_.size())));
  } else {
    file_bytes_ = text->size();
  }
  // What could be read is written back at once, or the next start would find no file at all.
  if (!problem.empty() || log_bytes_ > 0) compact();
}

void VariableStore::replay_log() {
  auto text = read_file(log_path_);
  if (!text) return;
  log_bytes_ = text->size();
  std::string_view rest = *text;
  // A line cut short by a crash ends the log: its set was never answered.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto entry = parse_json(line);
    if (!entry || !entry->is_object()) break;
    const auto name = json_get_string(*entry, "name");
    if (!name || name->empty()) break;
    if (json_get_bool(*entry, "delete").value_or(false)) {
      values_.erase(*name);
      continue;
    }
    auto v = value_from_json(*name, *entry);
    if (!v) break;
    values_.insert_or_assign(*name, std::move(*v));
  }
}

}  // namespace dororiruvi::vars
