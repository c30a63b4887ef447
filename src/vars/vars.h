#pragma once
// Shared variables: named texts every scenario can read and write, some of them kept in
// variables.json of the data directory across restarts, and named events relayed to whoever
// listens at the moment (never stored).
//
// Thread rule: every method may be called from any thread. mu_ guards values_; subs_mu_ guards
// the two subscriber lists, which are replaced whole on every (un)subscription so that a write
// takes them with one pointer copy. No operation holds both locks, and neither is held while
// subscribers run or while the file is written, so a subscriber may itself write, emit or
// (un)subscribe. Persistent changes go to variables.log, one line each, and the log is folded
// into variables.json once it outgrows it. flush_mu_ guards the group commit (pending_,
// requested_, written_, writing_): a writer queues its line and takes a ticket while holding mu_
// (the one place both locks are held, always mu_ first), then waits until a write that took its
// line has ended. One thread at a time writes, and its one append and fsync answers every
// writer that queued meanwhile: a set answered is on disk, and concurrent sets share a write.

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

#include "base/cancel.h"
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

  // Writes the variable (on disk before it returns when it persists now or did before) and tells every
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

  // Subscribers must not block: they run on the writer's thread. The returned operation ends
  // the subscription; it is harmless to call twice or after the store is gone.
  CancelFn subscribe_vars(std::function<void(const Change&)> callback);
  CancelFn subscribe_events(std::function<void(const Event&)> callback);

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
  void replay_log();
  // Queues a log line and gives its ticket; called with mu_ held.
  std::uint64_t enqueue(std::string line);
  // Returns once the ticket's line is on disk (in the log or in a rewritten file).
  void wait_written(std::uint64_t ticket);
  // Run by the one thread whose turn it is to write (writing_), or by the constructor/destructor.
  void write_batch(const std::string& batch);
  bool append_log(const std::string& batch);
  void compact();
  bool write_file();

  const std::string path_;
  const std::string log_path_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Value> values_;  // guarded by mu_

  std::shared_ptr<Subs> subs_;  // the pointer is fixed; its insides have their own lock

  std::mutex flush_mu_;
  std::condition_variable flushed_;
  std::uint64_t requested_ = 0;  // tickets given out; guarded by flush_mu_
  std::uint64_t written_ = 0;    // every ticket up to this one is on disk; guarded by flush_mu_
  bool writing_ = false;         // a thread is writing the file; guarded by flush_mu_
  std::string pending_;          // log lines not yet written; guarded by flush_mu_
  // Touched only by the thread whose turn it is to write, the constructor and the destructor.
  std::size_t log_bytes_ = 0;
  std::size_t file_bytes_ = 0;
};

// How many variables set_within_cap lets exist.
inline constexpr std::size_t kMaxVariables = 10000;
// "слишком много переменных: не больше 10000"
std::string too_many_variables_text();

}  // namespace dororiruvi::vars
