#pragma once
// The scenario store: every scenario in one file, scenarios.json in the data directory, in a
// fixed order, plus a history of earlier versions per scenario under history/SAFEID/STAMP.json.
//
// Thread rule: every method may be called from any thread. mu_ (readers-writer) guards items_
// and order_ and is held only to copy in or out, never across file I/O. change_mu_ lets one
// change at a time run its whole course (archive, update, write), so history, memory and file
// follow the same order: a later change's image of the file is never overwritten by an earlier
// one's, and two archives never race for the same history name. Readers never wait for I/O.
// Every answer is a copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/scenario.h"

namespace dororiruvi::store {

// A block's place on the canvas, as the editor sends it after a drag.
struct Position {
  std::string id;
  double x = 0;
  double y = 0;
};

// One entry of a scenario's history.
struct Version {
  std::int64_t stamp = 0;  // Unix ms of the moment the version was archived
  std::string name;
  std::int64_t node_count = 0;
  std::int64_t wire_count = 0;
};

Json to_json(const Position& position);
Json to_json(const Version& version);
Result<Position> position_from_json(const Json& j);
Result<Version> version_from_json(const Json& j);

// Versions kept per scenario; older ones are deleted.
inline constexpr std::size_t kHistoryLimit = 30;

// The name given to a scenario saved without one.
inline constexpr std::string_view kDefaultName = "Новый сценарий";

// The id as a directory name under history/, one to one: A-Z, a-z, 0-9 and "-" stay as they are,
// every other byte (also "_", "." and each byte of a multi-byte character) becomes "%" and two
// uppercase hex digits. No id can reach outside history/, and no two ids share a directory.
std::string history_name(std::string_view id);
// The reverse; nothing for a name that history_name never gives (such as a legacy name).
std::optional<std::string> id_from_history_name(std::string_view name);
// The directory name earlier versions of the store gave an id: every character but A-Z, a-z,
// 0-9, "-" and "_" became one "_" (a multi-byte character too), so ids could share it. Such a
// directory is taken over at open by the one present id that maps to it, never when several do.
std::string legacy_history_name(std::string_view id);

// A moment in UTC as YYYYMMDD-HHMMSS.mmm, so names sort in time order whatever the local zone.
std::string format_stamp(std::int64_t unix_ms);
// The reverse; nothing when the text is not exactly of that form.
std::optional<std::int64_t> parse_stamp(std::string_view text);

class ScenarioStore {
 public:
  // Unix ms now; tests pass a clock of their own to make many changes in one millisecond.
  using Clock = std::function<std::int64_t()>;

  // Creates the directory when missing and reads scenarios.json from it. A missing file is an
  // empty store; an unreadable or broken one fails (and is left as it is).
  static Result<std::unique_ptr<ScenarioStore>> open(const std::string& data_dir, Clock clock = {});

  ScenarioStore(const ScenarioStore&) = delete;
  ScenarioStore& operator=(const ScenarioStore&) = delete;

  // All scenarios in store order.
  std::vector<model::Scenario> list() const;
  // Nothing when no scenario has that id.
  std::optional<model::Scenario> get(const std::string& id) const;

  // Fills an empty id and name, stamps updatedAt, archives the version it replaces, appends
  // a new id at the end and writes the file. Gives the scenario as stored. A scenario nested
  // deeper than model::kMaxScenarioDepth is refused: its bundle would not read back. On a write error
  // the change stays in memory and reaches the file with the next successful change.
  Result<model::Scenario> save(model::Scenario scenario);

  // Moves the blocks named in positions (the last entry wins for a repeated id). False when the
  // scenario does not exist. Writes the file only when a block moved; archives nothing and
  // leaves updatedAt alone.
  Result<bool> update_layout(const std::string& id, const std::vector<Position>& positions);

  // Archives the scenario (its history stays and ends with the deleted version), removes it
  // and writes the file, also when the id is unknown.
  Result<void> remove(const std::string& id);

  // The import: the stored set becomes the list, in its order. An empty id, or one taken by an
  // earlier scenario of the list, gets a new id; updatedAt stays. Every stored scenario that the
  // list drops or holds in another form is archived first, as a save would.
  Result<void> replace(std::vector<model::Scenario> scenarios);

  // The export: version 1 with list().
  model::Bundle bundle() const;

  // The archived versions of a scenario, newest first; files that do not read are skipped.
  std::vector<Version> history(const std::string& id) const;
  // The archived version with that stamp; nothing when it is missing or does not read.
  std::optional<model::Scenario> version(const std::string& id, std::int64_t stamp_ms) const;

  // A scenario that is gone but has a history: its id and its newest archived version.
  struct Removed {
    std::string id;
    Version last;
  };
  // Every such scenario, newest removal first (bounded by the history directories present).
  std::vector<Removed> removed() const;

  // 16 lowercase hex digits from the system's random source.
  static std::string new_id();

 private:
  ScenarioStore(std::string data_dir, Clock clock);

  std::string history_dir(std::string_view id) const;
  // Renames each legacy history directory that exactly one present id maps to onto that id's
  // directory (when it has none yet). Runs once, in open.
  void adopt_legacy_history();
  // Both run under change_mu_.
  void archive(const model::Scenario& scenario);
  Result<void> flush();

  const std::string dir_;
  const std::string path_;
  const Clock clock_;

  mutable std::shared_mutex mu_;
  // State below is guarded by mu_.
  std::unordered_map<std::string, model::Scenario> items_;
  std::vector<std::string> order_;

  std::mutex change_mu_;
  // Guarded by change_mu_: the last stamp given out per history directory, so a version
  // archived within the same millisecond as the one before never takes an older name.
  std::unordered_map<std::string, std::int64_t> last_stamp_;
};

}  // namespace dororiruvi::store
