#include "vars/vars.h"

#include <algorithm>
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
  static Cancel add(const std::shared_ptr<Subs>& self, std::shared_ptr<const Subscribers<T>> Subs::*member,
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
    : path_(join_path(data_dir, kFileName)), subs_(std::make_shared<Subs>()) {
  load();
}

VariableStore::~VariableStore() = default;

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
  bool rewrite = persist;
  {
    std::unique_lock lock(mu_);
    auto it = values_.find(change.name);
    if (it == values_.end()) {
      if (capped && values_.size() >= kMaxVariables) return std::nullopt;
      change.changed = true;
      values_.emplace(change.name, Value{change.name, std::move(value), persist, now});
    } else {
      rewrite = rewrite || it->second.persist;
      change.prev = std::move(it->second.value);
      change.changed = change.prev != change.value;
      it->second.value = std::move(value);
      it->second.persist = persist;
      it->second.updated_at = now;
    }
  }
  if (rewrite) flush();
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
  bool rewrite = false;
  {
    std::unique_lock lock(mu_);
    const auto it = values_.find(std::string(name));
    if (it == values_.end()) return;
    rewrite = it->second.persist;
    values_.erase(it);
  }
  if (rewrite) flush();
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

Cancel VariableStore::subscribe_vars(std::function<void(const Change&)> callback) {
  return Subs::add(subs_, &Subs::vars, std::move(callback));
}

Cancel VariableStore::subscribe_events(std::function<void(const Event&)> callback) {
  return Subs::add(subs_, &Subs::events, std::move(callback));
}

void VariableStore::flush() {
  std::unique_lock lock(flush_mu_);
  const std::uint64_t ticket = ++requested_;
  while (written_ < ticket) {
    if (writing_) {
      flushed_.wait(lock);
      continue;
    }
    // The snapshot is taken after this read, so it holds every change whose ticket is covered.
    const std::uint64_t covers = requested_;
    writing_ = true;
    lock.unlock();
    write_file();
    lock.lock();
    writing_ = false;
    written_ = covers;
    flushed_.notify_all();
  }
}

void VariableStore::write_file() {
  std::map<std::string, Value> kept;  // sorted by name, as the file lists them
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, v] : values_) {
      if (v.persist) kept.emplace(name, v);
    }
  }
  Json file = Json::object();
  for (const auto& [name, v] : kept) file[name] = to_json(v);
  // A failed write leaves the old file and the variables in memory as they are; the next
  // persisting write tries again with the whole state.
  (void)write_file_atomic(path_, json_text(file, JsonStyle::Indented), 0644);
}

void VariableStore::load() {
  auto text = read_file(path_);
  if (!text) {
    if (!text.error().is_not_found()) log_line("vars: " + text.error().text());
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
  if (problem.empty()) return;
  // Kept for the user to look at or repair; a fresh file with the readable part takes its place.
  const std::string aside = path_ + ".broken-" + std::to_string(unix_millis_now());
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    log_line(textf("vars: %s повреждён (%s) и не переименован", path_, problem));
    return;
  }
  log_line(textf("vars: %s повреждён (%s), сохранён как %s; загружено переменных — %d", path_, problem, aside,
                 static_cast<long long>(values_.size())));
  // What could be read is written back at once, or the next start would find no file at all.
  write_file();
}

}  // namespace dororiruvi::vars
