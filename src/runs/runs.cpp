/*
 * Keeps a bounded history of scenario runs in memory, tells a listener about changes, and writes
 * the history to a JSON file and reads it back. begin() opens a run and gives its id, finish()
 * replaces the open entry with the complete run, and filtered() counts messages per block; each
 * scenario has its own book for all of this. mu_ guards the books and byte totals, and the work of
 * building JSON is mostly done on copies after it is released. load() passes the file through
 * tolerant readers, so a damaged member costs a default or one entry and not the whole history.
 */
#include "runs/runs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace dororiruvi::runs {

namespace {

constexpr int kFileVersion = 1;

// Finds the level whose written name equals the text; on an unknown name step_from() drops that
// log line.
std::optional<LogLevel> level_of(std::string_view text) {
  for (const LogLevel l : {LogLevel::Info, LogLevel::Warn, LogLevel::Error, LogLevel::Action}) {
    if (text == level_text(l)) return l;
  }
  return std::nullopt;
}

// Inverse of the name functions: it compares the text with the name of each listed value, so
// writing and reading share one set of spellings.
template <class E, std::size_t N>
std::optional<E> enum_of(std::string_view text, const E (&all)[N], const char* (*name)(E)) {
  for (const E e : all) {
    if (text == name(e)) return e;
  }
  return std::nullopt;
}

// Both lists feed enum_of(). A value missing here would be written but not recognised on reading,
// and would come back as Stopped for a run or Error for a command.
constexpr Outcome kOutcomes[] = {Outcome::Running, Outcome::Done, Outcome::Steps, Outcome::Error, Outcome::Stopped};
constexpr Sent kSents[] = {Sent::Sent, Sent::Acked, Sent::Refused, Sent::Timeout, Sent::Error};

// Milliseconds kept to the microsecond: enough for anyone, and short in the file.
Json millis(double ms) { return json_number(std::round(ms * 1000.0) / 1000.0); }

// Writes the members common to lists, details and live events. "steps" is a count here;
// detail_json() replaces it with the array of steps and moves the count to "stepCount". The
// trigger must not be null.
void put_summary(Json& j, const Run& run) {
  j["id"] = run.id;
  j["startedAt"] = run.started_at;
  j["trigger"] = run.trigger->id;
  j["triggerName"] = run.trigger->name;
  j["byHand"] = run.by_hand;
  j["outcome"] = outcome_text(run.outcome);
  j["durationMs"] = millis(run.duration_ms);
  j["steps"] = run.step_count;
  j["summary"] = run.summary;
}

Json step_json(const Step& s) {
  Json j = Json::object();
  j["t"] = millis(s.t);
  j["block"] = s.block->id;
  j["blockName"] = s.block->name;
  j["blockType"] = s.block->type;
  j["input"] = s.input;
  j["payload"] = s.payload;
  Json fields = Json::object();
  for (const auto& [k, v] : s.fields) fields[k] = v;
  j["fields"] = std::move(fields);
  Json outputs = Json::array();
  Json wires = Json::array();
  // Walks the bit set of outputs that fired and stops after the highest bit. For outputs = 5 it
  // lists ports 0 and 2, skips 1, and ends at 3 because 5 >> 3 is 0. The port < 64 test comes
  // first since shifting by 64 is undefined.
  for (std::size_t port = 0; port < 64 && (s.outputs >> port) != 0; ++port) {
    if ((s.outputs & (1ULL << port)) == 0) continue;
    outputs.push_back(port);
    // A step may name a port for which the block has no wires; the port is still listed.
    if (port < s.block->wires.size()) {
      for (const auto& w : s.block->wires[port]) wires.push_back(w);
    }
  }
  j["outputs"] = std::move(outputs);
  j["wires"] = std::move(wires);
  Json log = Json::array();
  for (const LogLine& l : s.log) log.push_back(Json{{"level", level_text(l.level)}, {"text", l.text}});
  j["log"] = std::move(log);
  if (s.command) {
    const Command& c = *s.command;
    Json cmd = Json::object();
    cmd["device"] = c.device;
    cmd["property"] = c.property;
    cmd["value"] = c.value;
    cmd["outcome"] = sent_text(c.outcome);
    cmd["latencyMs"] = millis(c.latency_ms);
    // An acknowledged command is written without its error text, even if one is set.
    if (c.outcome != Sent::Acked && !c.error.empty()) cmd["error"] = c.error;
    j["command"] = std::move(cmd);
  }
  return j;
}

// Reading back the file: a member of the wrong type leaves the field as it was.
std::string str_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double num_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::int64_t int_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // The range test precedes the cast because converting a double that does not fit is undefined.
  // Below 9.0e15 a double still holds whole numbers exactly. So 12.7 gives 12, while -5 and 1e20
  // give 0, which callers treat as absent.
  return v >= 0 && v < 9.0e15 ? static_cast<std::int64_t>(v) : 0;
}

std::optional<Step> step_from(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Step s;
  s.t = num_of(j, "t");
  // Clamped as a double before the cast, which would be undefined for a huge number: 5000 becomes
  // 1024 and -7 becomes -1. A missing input reads as 0.
  s.input = static_cast<int>(std::clamp<double>(num_of(j, "input"), -1, 1024));
  s.payload = cut_text(str_of(j, "payload"));
  if (const auto f = j.find("fields"); f != j.end() && f->is_object()) {
    for (const auto& [k, v] : f->items()) {
      if (v.is_string()) s.fields.emplace_back(cut_text(k), cut_text(v.get<std::string>()));
    }
  }
  if (const auto o = j.find("outputs"); o != j.end() && o->is_array()) {
    for (const auto& v : *o) {
      // Only ports 0 to 63 have a bit in the set; others are skipped, as the shift would be
      // undefined.
      if (v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() < 64) s.outputs |= 1ULL << v.get<int>();
    }
  }
  // The wires read back stand under the first output: they come out as they were written.
  std::vector<std::vector<std::string>> wires;
  // Outputs 1 and 3 give the bits 10, whose lowest set bit is 1, so two slots are made and every
  // wire goes into slot 1. step_json() lists wires of fired ports only, so they must stand under
  // one that fired. Without outputs there is no such slot and the wires are left out.
  if (const auto w = j.find("wires"); w != j.end() && w->is_array() && s.outputs != 0) {
    wires.resize(static_cast<std::size_t>(std::countr_zero(s.outputs)) + 1);
    for (const auto& v : *w) {
      if (v.is_string() && wires.back().size() < 1024) wires.back().push_back(cut_text(v.get<std::string>()));
    }
  }
  s.block = make_block(cut_text(str_of(j, "block")), cut_text(str_of(j, "blockName")),
                       cut_text(str_of(j, "blockType")), std::move(wires));
  if (const auto l = j.find("log"); l != j.end() && l->is_array()) {
    for (const auto& v : *l) {
      if (!v.is_object()) continue;
      if (const auto level = level_of(str_of(v, "level"))) s.log.push_back(LogLine{*level, cut_text(str_of(v, "text"))});
    }
  }
  if (const auto c = j.find("command"); c != j.end() && c->is_object()) {
    Command cmd;
    cmd.device = cut_text(str_of(*c, "device"));
    cmd.property = cut_text(str_of(*c, "property"));
    cmd.value = cut_text(str_of(*c, "value"));
    // An unknown outcome reads as Error, so a damaged entry never passes for a delivered command.
    cmd.outcome = enum_of(str_of(*c, "outcome"), kSents, sent_text).value_or(Sent::Error);
    cmd.latency_ms = num_of(*c, "latencyMs");
    cmd.error = cut_text(str_of(*c, "error"));
    s.command = std::move(cmd);
  }
  return s;
}

std::optional<Run> run_from(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Run r;
  r.id = static_cast<std::uint64_t>(int_of(j, "id"));
  // begin() counts ids up from 1, so 0 can only mean a missing or unusable id. Such a run could
  // not be looked up and is dropped.
  if (r.id == 0) return std::nullopt;
  r.started_at = int_of(j, "startedAt");
  // Made even when the names are missing, because put_summary() reads the trigger without a null
  // check.
  r.trigger = make_block(cut_text(str_of(j, "trigger")), cut_text(str_of(j, "triggerName")), "");
  if (const auto b = j.find("byHand"); b != j.end() && b->is_boolean()) r.by_hand = b->get<bool>();
  const auto outcome = enum_of(str_of(j, "outcome"), kOutcomes, outcome_text);
  // A run still open when the file was written did not end in the service that wrote it.
  r.outcome = !outcome || *outcome == Outcome::Running ? Outcome::Stopped : *outcome;
  r.duration_ms = num_of(j, "durationMs");
  r.step_count = static_cast<std::size_t>(int_of(j, "stepCount"));
  if (const auto c = j.find("cut"); c != j.end() && c->is_boolean()) r.cut = c->get<bool>();
  r.summary = cut_text(str_of(j, "summary"));
  if (const auto s = j.find("steps"); s != j.end() && s->is_array()) {
    for (const auto& v : *s) {
      // Steps beyond kStepsKept are not read, and the run is marked as cut so that a reader knows
      // the list is incomplete.
      if (r.steps.size() == kStepsKept) {
        r.cut = true;
        break;
      }
      if (auto step = step_from(v)) r.steps.push_back(std::move(*step));
    }
  }
  // The count may exceed the steps kept but never fall below them: with "stepCount" missing and
  // three steps read, it becomes 3.
  r.step_count = std::max(r.step_count, r.steps.size());
  return r;
}

}  // namespace

// These words are stored in the file and matched again on reading; after a change, runs saved with
// the old word would come back as Stopped. The return after the switch serves a value outside the
// enum.
const char* outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Running: return "running";
    case Outcome::Done: return "done";
    case Outcome::Steps: return "steps";
    case Outcome::Error: return "error";
    case Outcome::Stopped: return "stopped";
  }
  return "done";
}

// Stored and matched like the outcome words; a command saved with a word no longer listed reads
// back as Error.
const char* sent_text(Sent s) {
  switch (s) {
    case Sent::Sent: return "sent";
    case Sent::Acked: return "acked";
    case Sent::Refused: return "refused";
    case Sent::Timeout: return "timeout";
    case Sent::Error: return "error";
  }
  return "error";
}

// The limit counts bytes, and the ellipsis comes on top of it. With a limit of 5, the 12-byte
// "привет" would be cut inside its third letter, so the end moves back to 4 and the result is
// "пр…". Cutting that result again with the same limit gives the same text, so texts do not shrink
// with each save and load.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the first byte of a character, so the cut never splits one.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "…";
  return out;
}

// The block is const from the start, which lets many steps and runs share it across threads
// without a lock.
BlockRef make_block(std::string id, std::string name, std::string type, std::vector<std::vector<std::string>> wires) {
  return std::make_shared<const Block>(Block{std::move(id), std::move(name), std::move(type), std::move(wires)});
}

// The blocks are shared with the runtime that made them and with the other runs, so they do not
// count.
std::size_t run_bytes(const Run& run) {
  std::size_t n = sizeof(Run) + run.summary.size();
  for (const Step& s : run.steps) {
    n += sizeof(Step) + s.payload.size();
    for (const auto& [k, v] : s.fields) n += 2 * sizeof(std::string) + k.size() + v.size();
    for (const auto& l : s.log) n += sizeof(LogLine) + l.text.size();
    if (s.command) n += s.command->device.size() + s.command->property.size() + s.command->value.size() + s.command->error.size();
  }
  return n;
}

Json summary_json(const Run& run) {
  Json j = Json::object();
  put_summary(j, run);
  return j;
}

Json detail_json(const Run& run) {
  Json j = Json::object();
  put_summary(j, run);
  j["stepCount"] = run.step_count;
  if (run.cut) j["cut"] = true;
  Json steps = Json::array();
  for (const Step& s : run.steps) steps.push_back(step_json(s));
  j["steps"] = std::move(steps);
  return j;
}

Store::Store(std::string path, Limits limits, std::function<std::int64_t()> now_ms)
    : path_(std::move(path)), now_ms_(std::move(now_ms)), limits_(limits) {}

// listener_ is neither set nor read under mu_, so this call must come before other threads use the
// store.
void Store::set_listener(Listener listener) { listener_ = std::move(listener); }

void Store::set_keep(std::size_t keep) {
  std::lock_guard lock(mu_);
  // At least 1: with 0, begin() would try to erase the first entry of an empty running list.
  limits_.keep = std::max<std::size_t>(1, keep);
  for (auto& [id, book] : books_) bound(book);
}

// Gives an open run the shape of a finished one, so the same JSON functions serve both. The
// duration is the time so far, held at 0 if the clock went back: started at 1000, it is 250 at
// 1250 and 0 at 900.
Run Store::running_run(const Running& r, std::int64_t now) {
  Run run;
  run.id = r.id;
  run.started_at = r.started_at;
  run.trigger = r.trigger;
  run.by_hand = r.by_hand;
  run.outcome = Outcome::Running;
  run.duration_ms = static_cast<double>(std::max<std::int64_t>(0, now - r.started_at));
  run.summary = r.summary;
  return run;
}

std::uint64_t Store::begin(std::string_view scenario, const BlockRef& trigger, bool by_hand, std::int64_t started_at,
                           std::string_view payload) {
  std::uint64_t id = 0;
  Running started;
  {
    std::lock_guard lock(mu_);
    auto it = books_.find(scenario);
    if (it == books_.end()) it = books_.emplace(std::string(scenario), Book{}).first;
    Book& book = it->second;
    // Ids count up per scenario, so two scenarios may both have a run 1; a run is named by
    // scenario and id together.
    id = ++book.last_id;
    // Bounded like the kept runs: a scenario whose runs never end (a block that drops its
    // deferred message) must not grow this list without end.
    if (book.running.size() >= limits_.keep) book.running.erase(book.running.begin());
    book.running.push_back(Running{id, started_at, trigger, cut_text(payload, 60), by_hand});
    // Copied so the listener below can run without mu_; it may then call back into the store
    // without a deadlock.
    started = book.running.back();
  }
  if (listener_) {
    // The listener gets a function that builds the JSON, so an event nobody reads costs little. It
    // captures locals by reference and must not be called after the listener has returned.
    listener_("run", scenario, {}, [&] {
      Json j = Json::object();
      j["scenario"] = scenario;
      put_summary(j, running_run(started, started.started_at));
      return j;
    });
  }
  return id;
}

void Store::finish(std::string_view scenario, std::shared_ptr<const Run> run) {
  {
    std::lock_guard lock(mu_);
    auto it = books_.find(scenario);
    if (it == books_.end()) it = books_.emplace(std::string(scenario), Book{}).first;
    Book& book = it->second;
    // The entry may already be gone if begin() pushed it out to keep the list bounded; the
    // finished run is recorded all the same.
    std::erase_if(book.running, [&](const Running& r) { return r.id == run->id; });
    // Keeps begin() from giving this id out again, also when the book was only just made.
    book.last_id = std::max(book.last_id, run->id);
    const std::size_t bytes = run_bytes(*run);
    // Newest at the front, which is the order bound() relies on when it drops from the back. The
    // byte count is kept beside the run so that its removal subtracts exactly what was added.
    book.runs.push_front(Kept{run, bytes});
    book.bytes += bytes;
    total_ += bytes;
    bound(book);
    bound_total();
    ++changes_;
  }
  if (listener_) {
    listener_("run", scenario, {}, [&] {
      Json j = Json::object();
      j["scenario"] = scenario;
      put_summary(j, *run);
      return j;
    });
  }
}

// Needs mu_ held. Drops runs from the back until both the count and the byte limit hold, and takes
// their bytes off the book and the total. With a keep of 2, three runs of 100 bytes lose the last
// and the book goes from 300 to 200. A single run larger than scenario_bytes is dropped as well,
// leaving the book empty. The std::min keeps the unsigned sums from wrapping below 0.
void Store::bound(Book& book) {
  while (!book.runs.empty() && (book.runs.size() > limits_.keep || book.bytes > limits_.scenario_bytes)) {
    const std::size_t gone = book.runs.back().bytes;
    book.runs.pop_back();
    book.bytes -= std::min(book.bytes, gone);
    total_ -= std::min(total_, gone);
  }
}

// Beyond the bound of all scenarios together, the oldest run of any scenario goes first.
void Store::bound_total() {
  while (total_ > limits_.total_bytes) {
    Book* oldest = nullptr;
    // Only the last run of each book is compared, so one pass over the books finds the next to go.
    for (auto& [id, b] : books_) {
      if (!b.runs.empty() &&
          (oldest == nullptr || b.runs.back().run->started_at < oldest->runs.back().run->started_at)) {
        oldest = &b;
      }
    }
    // With no run left to drop, the total could not fall any further and the loop would not end.
    if (oldest == nullptr) break;
    const std::size_t gone = oldest->runs.back().bytes;
    oldest->runs.pop_back();
    oldest->bytes -= std::min(oldest->bytes, gone);
    total_ -= std::min(total_, gone);
  }
}

void Store::filtered(std::string_view scenario, std::string_view block, std::int64_t at) {
  Filtered seen;
  {
    std::lock_guard lock(mu_);
    auto it = books_.find(scenario);
    if (it == books_.end()) it = books_.emplace(std::string(scenario), Book{}).first;
    auto f = it->second.filtered.find(block);
    if (f == it->second.filtered.end()) {
      // A few trigger blocks per scenario; the bound only stops a runaway.
      if (it->second.filtered.size() >= 1024) return;
      f = it->second.filtered.emplace(std::string(block), Filtered{}).first;
    }
    ++f->second.count;
    f->second.last_at = at;
    // Copied under the lock, so the event carries a count and a time that belong together.
    seen = f->second;
    ++changes_;
  }
  // Every count is told: the live channel keeps only the latest of each block for a reader
  // and sends it at a bounded rate, the last one always.
  if (listener_) {
    listener_("filtered", scenario, block, [&] {
      Json j = Json::object();
      j["scenario"] = scenario;
      j["block"] = block;
      j["count"] = seen.count;
      j["lastAt"] = seen.last_at;
      return j;
    });
  }
}

// Drops the whole book of every scenario not in the list, open runs and id counter included; an id
// that comes back later starts again at run 1. An empty list clears everything.
void Store::retain(const std::vector<std::string>& scenario_ids) {
  std::lock_guard lock(mu_);
  for (auto it = books_.begin(); it != books_.end();) {
    if (std::find(scenario_ids.begin(), scenario_ids.end(), it->first) != scenario_ids.end()) {
      ++it;
      continue;
    }
    total_ -= std::min(total_, it->second.bytes);
    it = books_.erase(it);
    ++changes_;
  }
}

// Copies under mu_ and builds the JSON afterwards, so a long list does not hold up begin() and
// finish(). An unknown scenario gives empty "runs" and "filtered".
Json Store::list_json(std::string_view scenario) const {
  std::vector<std::shared_ptr<const Run>> kept;
  std::vector<Running> running;
  std::map<std::string, Filtered, std::less<>> filtered;
  {
    std::lock_guard lock(mu_);
    if (const auto it = books_.find(scenario); it != books_.end()) {
      for (const Kept& k : it->second.runs) kept.push_back(k.run);
      running = it->second.running;
      filtered = it->second.filtered;
    }
  }
  const std::int64_t now = now_ms_();
  Json list = Json::array();
  // Open runs are stored in the order they began, so they are walked backwards to stand newest
  // first, ahead of the finished ones.
  for (auto r = running.rbegin(); r != running.rend(); ++r) {
    list.push_back(summary_json(running_run(*r, now)));
  }
  for (const auto& run : kept) list.push_back(summary_json(*run));
  Json f = Json::object();
  for (const auto& [block, seen] : filtered) f[block] = Json{{"count", seen.count}, {"lastAt", seen.last_at}};
  Json out = Json::object();
  out["runs"] = std::move(list);
  out["filtered"] = std::move(f);
  return out;
}

// Looks among the finished runs first, then the open ones, which have no steps yet. The shared
// pointer keeps a found run alive after the lock is released, even if it is evicted meanwhile.
std::optional<Json> Store::run_json(std::string_view scenario, std::uint64_t id) const {
  std::shared_ptr<const Run> found;
  {
    std::lock_guard lock(mu_);
    const auto it = books_.find(scenario);
    if (it == books_.end()) return std::nullopt;
    for (const Kept& k : it->second.runs) {
      if (k.run->id == id) found = k.run;
    }
    if (!found) {
      for (const Running& r : it->second.running) {
        if (r.id != id) continue;
        return detail_json(running_run(r, now_ms_()));
      }
    }
  }
  if (!found) return std::nullopt;
  return detail_json(*found);
}

std::size_t Store::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::string Store::text() const {
  // A snapshot taken under the lock; the runs are immutable and shared, so only pointers are
  // copied. Open runs are not part of it and so do not reach the file.
  struct Copy {
    std::string id;
    std::uint64_t last_id;
    std::vector<std::shared_ptr<const Run>> runs;
    std::map<std::string, Filtered, std::less<>> filtered;
  };
  std::vector<Copy> copy;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, book] : books_) {
      Copy c{id, book.last_id, {}, book.filtered};
      for (const Kept& k : book.runs) c.runs.push_back(k.run);
      copy.push_back(std::move(c));
    }
  }
  Json scenarios = Json::object();
  for (const Copy& c : copy) {
    Json book = Json::object();
    // Saved apart from the runs, so ids stay unique after a restart even when the newest runs were
    // evicted.
    book["lastId"] = c.last_id;
    Json runs = Json::array();
    for (const auto& run : c.runs) runs.push_back(detail_json(*run));
    book["runs"] = std::move(runs);
    Json f = Json::object();
    for (const auto& [block, seen] : c.filtered) f[block] = Json{{"count", seen.count}, {"lastAt", seen.last_at}};
    book["filtered"] = std::move(f);
    scenarios[c.id] = std::move(book);
  }
  Json root = Json::object();
  root["version"] = kFileVersion;
  root["scenarios"] = std::move(scenarios);
  return json_text(root);
}

void Store::save_if_changed() {
  if (path_.empty()) return;
  // Held through the write, so two savers cannot finish in the wrong order and leave the older
  // text in the file.
  std::lock_guard save_lock(save_mu_);
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_) return;
    // Read before text() takes its snapshot. If this reads 7 and a run finishes during the write,
    // changes_ is 8 and saved_ becomes 7, so the next call writes again. Read afterwards, it could
    // mark a change as saved that the text does not hold. mu_ must be free here because text()
    // locks it.
    changes = changes_;
  }
  if (auto written = write_file_atomic(path_, text()); !written) {
    log_line(textf("runs: не удалось записать историю запусков: %v", written.error()));
    // saved_ stays as it was, so the next call tries again.
    return;
  }
  std::lock_guard lock(mu_);
  saved_ = std::max(saved_, changes);
}

void Store::load() {
  if (path_.empty()) return;
  auto read = read_file(path_);
  if (!read) {
    // No file is the normal case on a first start and is not logged.
    if (!read.error().is_not_found()) {
      log_line(textf("runs: история запусков не прочитана: %v — начата заново", read.error()));
    }
    return;
  }
  // The file holds at most the bounded history; a much larger one was not written by us.
  const std::size_t most = limits_.total_bytes * 4 + 1024 * 1024;
  // The slack is for what run_bytes() leaves out but the JSON carries, such as member names and
  // block names. With total_bytes at 1000000 the limit is 5048576.
  if (read->size() > most) {
    log_line(textf("runs: файл истории запусков %s слишком велик (%d байт) — не прочитан, история начата заново",
                   path_, read->size()));
    return;
  }
  auto parsed = parse_json(*read);
  if (!parsed || !parsed->is_object() || !parsed->contains("scenarios") || !(*parsed)["scenarios"].is_object()) {
    log_line(textf("runs: файл истории запусков %s повреждён%s — не прочитан, история начата заново", path_,
                   parsed ? std::string() : ": " + parsed.error().text()));
    return;
  }
  adopt(*parsed);
}

// The root must hold an object "scenarios", as load() has checked. changes_ is not raised, so
// loading alone does not cause a write.
void Store::adopt(const Json& root) {
  std::lock_guard lock(mu_);
  for (const auto& [id, j] : root["scenarios"].items()) {
    if (!j.is_object() || id.empty()) continue;
    Book& book = books_[id];
    book.last_id = std::max(book.last_id, static_cast<std::uint64_t>(int_of(j, "lastId")));
    if (const auto runs = j.find("runs"); runs != j.end() && runs->is_array()) {
      for (const auto& v : *runs) {
        // The file lists the newest runs first, so stopping here gives up the oldest.
        if (book.runs.size() >= limits_.keep) break;
        auto run = run_from(v);
        if (!run) continue;
        // Covers a "lastId" that is missing or too low: with lastId 3 and a run 7 in the file, the
        // next run gets 8.
        book.last_id = std::max(book.last_id, run->id);
        const std::size_t bytes = run_bytes(*run);
        // Appended, unlike in finish(), because the file is already in newest-first order.
        book.runs.push_back(Kept{std::make_shared<const Run>(std::move(*run)), bytes});
        book.bytes += bytes;
        total_ += bytes;
      }
    }
    if (const auto f = j.find("filtered"); f != j.end() && f->is_object()) {
      for (const auto& [block, v] : f->items()) {
        if (book.filtered.size() >= 1024) break;
        if (v.is_object()) {
          book.filtered[block] = Filtered{static_cast<std::uint64_t>(int_of(v, "count")), int_of(v, "lastAt")};
        }
      }
    }
    // The loop above limits only the number of runs; this applies the byte limit of the scenario.
    bound(book);
  }
  // Runs after all books are filled, so that the oldest runs go first whichever scenario the file
  // lists first.
  bound_total();
}

}  // namespace dororiruvi::runs
