#pragma once
// Shared variables: named texts every scenario can read and write, some of them kept in
// variables.json of the data directory across restarts, and named events relayed to whoever
// listens at the moment (never stored).
//
// Thread rule: every method may be called from any thread. mu_ guards values_; subs_mu_ guards
// the two subscriber lists, which are replaced whole on every (un)subscription so that a write
// takes them with one pointer copy. No operation holds both locks, and neither is held while
// subscribers run or while the file is written, so a subscriber may itself write, emit or
// (un)subscribe. flush_mu_ guards the group commit's counters (requested_, written_, writing_):
// a writer that needs the file takes a ticket after changing memory and waits until a write
// that began after its ticket is done. One thread at a time writes, from a snapshot taken after
// it read the newest ticket, and that one write answers every writer that waited meanwhile: a
// set answered is on disk, and many concurrent sets cost one write and fsync.

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace dororiruvi::vars {

struct Value {
  std::string name;
  std::string value;
  bool persist = false;
  std::int64_t updated_at = 0;  // Unix ms of the last write
};
// {"name","value","persist","updatedAt"}: the form of the file and of the API.
Json to_json(const Value& v);
Json to_json(const std::vector<Value>& list);  // always an array, [] when empty

// What a write reports to the variable subscribers.
struct Change {
  std::string name;
  std::string value;
  std::string prev;      // empty when the variable did not exist
  bool changed = false;  // new, or a different text than before
};

struct Event {
  std::string name;
  std::string payload;
};

// Ends a subscription; harmless to call twice or after the store is gone.
using Cancel = std::function<void()>;

class VariableStore {
 public:
  // Reads DATA_DIR/variables.json. A missing file is an empty store. A file that cannot be
  // parsed, or some of whose members cannot be read, is renamed aside (never overwritten) with a
  // line in the process log, and the store starts with what could be read, written back at once
  // as the new file.
  explicit VariableStore(std::string data_dir);
  ~VariableStore();
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  // Writes the variable (rewriting the file when it persists now or did before) and tells every
  // variable subscriber, on the caller's thread.
  Change set(std::string_view name, std::string value, bool persist);
  // The same, but a new name is refused while kMaxVariables variables exist: nothing is written
  // and nobody is told. An existing variable is always written.
  std::optional<Change> set_within_cap(std::string_view name, std::string value, bool persist);
  // Nothing when there is no such variable.
  std::optional<std::string> get(std::string_view name) const;
  // Removes the variable; an unknown name does nothing. Subscribers are not told.
  void remove(std::string_view name);
  // Every variable, sorted by name (byte order).
  std::vector<Value> list() const;
  // How many variables there are, without copying them.
  std::size_t size() const;
  // Hands the event to every event subscriber, on the caller's thread. Nothing is kept.
  void emit(std::string_view name, std::string_view payload);

  // Subscribers must not block: they run on the writer's thread.
  Cancel subscribe_vars(std::function<void(const Change&)> callback);
  Cancel subscribe_events(std::function<void(const Event&)> callback);

  const std::string& path() const { return path_; }

 private:
  template <class T>
  struct Subscribers {
    using Callback = std::function<void(const T&)>;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Callback>>> list;
  };
  struct Subs;

  std::optional<Change> write(std::string_view name, std::string value, bool persist, bool capped);
  void load();
  // Returns once a write that includes every change made before the call has ended.
  void flush();
  void write_file();

  const std::string path_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Value> values_;  // guarded by mu_

  std::shared_ptr<Subs> subs_;  // the pointer is fixed; its insides have their own lock

  std::mutex flush_mu_;
  std::condition_variable flushed_;
  std::uint64_t requested_ = 0;  // tickets given out; guarded by flush_mu_
  std::uint64_t written_ = 0;    // every ticket up to this one is on disk; guarded by flush_mu_
  bool writing_ = false;         // a thread is writing the file; guarded by flush_mu_
};

// How many variables set_within_cap lets exist.
inline constexpr std::size_t kMaxVariables = 10000;
// "слишком много переменных: не больше 10000"
std::string too_many_variables_text();

}  // namespace dororiruvi::vars
