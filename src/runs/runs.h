#pragma once
// The history of scenario runs: what each run did, step by step, kept per scenario in memory
// within bounds, written to the data folder now and then and read back at start, so that one can
// see after the fact why a scenario did what it did.
//
// A runtime records a run in buffers of its own and hands the finished run over whole; the
// store only keeps, bounds, lists and writes them. JSON is built when somebody reads, never when
// a run is recorded.
//
// Thread rule: every method may be called from any thread. mu_ guards the books; save_mu_ lets
// one save run at a time. Finished runs are immutable and shared, so that a save or a reader
// copies pointers under mu_ and writes text with no lock held. The listener is set before the
// store is shared and called with no lock held.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace dororiruvi::runs {

enum class Outcome : std::uint8_t { Running, Done, Steps, Error, Stopped };
// What became of a device command: handed to the broker (no answer awaited yet), acknowledged,
// refused by it, not answered in time, or not sent at all.
enum class Sent : std::uint8_t { Sent, Acked, Refused, Timeout, Error };
const char* outcome_text(Outcome o);
const char* sent_text(Sent s);

// Payloads, side values and journal lines are cut to this many bytes (then end with "…").
inline constexpr std::size_t kTextCut = 300;
// A run records at most this many steps and this many bytes; the rest is counted, not kept.
inline constexpr std::size_t kStepsKept = 200;
inline constexpr std::size_t kRunBytes = 64 * 1024;
// The text cut to `limit` bytes on a character boundary, with "…" after a cut.
std::string cut_text(std::string_view text, std::size_t limit = kTextCut);

struct Command {
  std::string device;
  std::string property;
  std::string value;
  Sent outcome = Sent::Sent;
  double latency_ms = 0;
  std::string error;  // when not acknowledged
};

struct LogLine {
  LogLevel level = LogLevel::Info;
  std::string text;
};

// A block as its steps name it, shared by every step that passed it: a runtime makes one per
// block when it is built, so that recording a step copies no names.
struct Block {
  std::string id;
  std::string name;  // the display name
  std::string type;
  std::vector<std::vector<std::string>> wires;  // the wire ids of each output port
};
using BlockRef = std::shared_ptr<const Block>;
BlockRef make_block(std::string id, std::string name, std::string type,
                    std::vector<std::vector<std::string>> wires = {});

struct Step {
  double t = 0;  // milliseconds since the run began
  BlockRef block;  // never empty
  int input = -1;  // -1: the block let the message out by itself (a trigger, a delay's timer)
  std::string payload;
  std::vector<std::pair<std::string, std::string>> fields;
  std::uint64_t outputs = 0;  // bit k: it left by output k (below 64) and took every wire of it
  std::vector<LogLine> log;
  std::optional<Command> command;
};

struct Run {
  std::uint64_t id = 0;
  std::int64_t started_at = 0;  // Unix milliseconds
  BlockRef trigger;             // never empty
  bool by_hand = false;
  Outcome outcome = Outcome::Done;
  double duration_ms = 0;
  std::size_t step_count = 0;  // every step, also those not kept
  bool cut = false;            // steps were left out
  std::string summary;
  std::vector<Step> steps;
};

// The approximate memory a run takes, which the bounds count.
std::size_t run_bytes(const Run& run);

struct Limits {
  std::size_t keep = 20;  // runs per scenario
  std::size_t scenario_bytes = 256 * 1024;
  std::size_t total_bytes = 8 * 1024 * 1024;
};

struct Filtered {
  std::uint64_t count = 0;
  std::int64_t last_at = 0;
};

Json summary_json(const Run& run);
Json detail_json(const Run& run);

class Store {
 public:
  // An event for the live channel: its type ("run", "filtered"), the scenario and the block it
  // is about (empty for a run), and its data, built only when called.
  using Listener = std::function<void(std::string_view type, std::string_view scenario, std::string_view block,
                                      const std::function<Json()>& data)>;

  // `path` is the file in the data folder (empty: kept in memory only); `now_ms` the wall clock
  // in Unix milliseconds.
  Store(std::string path, Limits limits, std::function<std::int64_t()> now_ms);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void set_listener(Listener listener);
  void set_keep(std::size_t keep);

  // Reads the file. A missing file is an empty history; a broken or oversized one is logged
  // and left aside (the history starts empty, the file is replaced at the next save).
  void load();
  // Writes the file atomically when something changed since the last write. Errors are logged.
  void save_if_changed();

  // A run begins: its id, one more than the last one of the scenario.
  std::uint64_t begin(std::string_view scenario, const BlockRef& trigger, bool by_hand, std::int64_t started_at,
                      std::string_view payload);
  // The run ended; it takes the place of the running one and the oldest go beyond the bounds.
  void finish(std::string_view scenario, std::shared_ptr<const Run> run);
  // A trigger dropped an event without starting a run.
  void filtered(std::string_view scenario, std::string_view block, std::int64_t at);
  // Forgets every scenario not in the list (deleted ones).
  void retain(const std::vector<std::string>& scenario_ids);

  // {"runs":[...],"filtered":{...}}, newest first, the running ones among them.
  Json list_json(std::string_view scenario) const;
  // A run with its steps; nothing when it is not kept.
  std::optional<Json> run_json(std::string_view scenario, std::uint64_t id) const;
  std::size_t total_bytes() const;

 private:
  struct Running {
    std::uint64_t id = 0;
    std::int64_t started_at = 0;
    BlockRef trigger;
    std::string summary;
    bool by_hand = false;
  };
  struct Kept {
    std::shared_ptr<const Run> run;
    std::size_t bytes = 0;
  };
  struct Book {
    std::uint64_t last_id = 0;
    std::deque<Kept> runs;  // newest first
    std::vector<Running> running;
    std::map<std::string, Filtered, std::less<>> filtered;
    std::size_t bytes = 0;
  };
  using Books = std::map<std::string, Book, std::less<>>;

  // A run still open, as its summary shows it at `now` (Unix milliseconds).
  static Run running_run(const Running& r, std::int64_t now);

  // Under mu_: drop the oldest runs beyond the bounds of a scenario, of all of them.
  void bound(Book& book);
  void bound_total();
  std::string text() const;
  void adopt(const Json& root);

  const std::string path_;
  const std::function<std::int64_t()> now_ms_;
  Listener listener_;

  mutable std::mutex mu_;
  Limits limits_;
  Books books_;
  std::size_t total_ = 0;
  std::uint64_t changes_ = 0;  // bumped by every change worth writing
  std::uint64_t saved_ = 0;    // changes_ as of the last write

  std::mutex save_mu_;
};

}  // namespace dororiruvi::runs
