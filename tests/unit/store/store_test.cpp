/*
 * Exercises ScenarioStore on real files: each store test opens a store in its own TempDir, changes
 * it through save, replace, remove or update_layout, then checks both what the store answers and
 * what lies on disk. The current scenarios live in scenarios.json, and versions that were replaced
 * or deleted go under history/, one directory per id and one file per stamp. Many tests open a
 * second store on the same directory to show that the state came from the file and not from
 * memory. Where stamps matter, a test passes its own clock. The stamp, directory name and JSON
 * helpers are checked directly as well.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "unit/store/temp_dir.h"

namespace dororiruvi::store {
namespace {

using model::Scenario;
using testing::inode_of;
using testing::TempDir;

// Generated ids have 16 lowercase hex digits; an uppercase digit fails the check, so ids given by
// a test such as "a" or "first" cannot pass for generated ones.
bool is_hex_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Scenario scenario(std::string id, std::string name) {
  Scenario s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

// The props pointer is left as the model sets it; the depth test fills it in itself.
model::Node node(std::string id, double x, double y) {
  model::Node n;
  n.id = std::move(id);
  n.type = "debug";
  n.x = x;
  n.y = y;
  return n;
}

// A failure to open is recorded but does not stop the test, and the caller then gets null. With no
// clock given, the store gets an empty Clock and the tests compare its times with
// unix_millis_now().
std::unique_ptr<ScenarioStore> open_store(const TempDir& dir, ScenarioStore::Clock clock = {}) {
  auto store = ScenarioStore::open(dir.path(), std::move(clock));
  // error() may be read only when there is no value, hence the conditional in the message.
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  return store ? std::move(*store) : nullptr;
}

// Keeps the order of the list, so comparing the result checks both which scenarios are there and
// how the store orders them.
std::vector<std::string> names_of(const std::vector<Scenario>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

std::vector<std::string> names_of(const std::vector<Version>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.name);
  return out;
}

// Counts regular files and leaves out subdirectories. A directory that cannot be listed counts as
// 0, the same as an empty one.
std::size_t files_in(const std::string& dir) {
  auto names = list_dir(dir, Entries::RegularFiles);
  return names ? names->size() : 0;
}

TEST(StoreTest, NewScenarioGetsIdDefaultNameAndNoHistory) {
  TempDir dir;
  auto store = open_store(dir);
  // An older scenario comes first so that the order can be checked: a new one goes to the end of
  // the list.
  ASSERT_TRUE(store->save(scenario("first", "Первый")));

  // Taken before the save, so it is a lower bound for the time the store puts into updated_at.
  const std::int64_t before = unix_millis_now();
  auto saved = store->save(Scenario{});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(is_hex_id(saved->id)) << saved->id;
  EXPECT_EQ(saved->name, "Новый сценарий");
  EXPECT_GE(saved->updated_at, before);
  EXPECT_EQ(names_of(store->list()), (std::vector<std::string>{"Первый", "Новый сценарий"}));
  EXPECT_TRUE(store->history(saved->id).empty());
  // The first save of an id replaces nothing, so not even an empty history directory may appear.
  EXPECT_FALSE(file_exists(dir.file("history/" + saved->id)));

  // The file is the bundle in store order, indented by two blanks, and reads back the same.
  const auto text = read_file(dir.file("scenarios.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"scenarios\": [\n    {\n      \"id\": \"first\""))
      << *text;
  auto reopened = open_store(dir);
  // Scenarios are compared through their JSON text, which covers the written fields and their
  // order in one check.
  EXPECT_EQ(json_text(model::to_json(reopened->bundle())), json_text(model::to_json(store->bundle())));
}

TEST(StoreTest, NewIdsAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = ScenarioStore::new_id();
    EXPECT_TRUE(is_hex_id(id)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(StoreTest, EachSaveArchivesTheVersionItReplaces) {
  TempDir dir;
  auto store = open_store(dir);
  Scenario s = scenario("s1", "v0");
  ASSERT_TRUE(store->save(s));
  for (int i = 1; i <= 3; ++i) {
    // Not "v" + to_string, nor a literal assigned in the loop: g++ 12 at -O3 reports a false
    // -Wrestrict inside std::string for both (GCC bug 105329).
    s.name = std::string(1, 'v') + std::to_string(i);
    // The nodes pile up in the same scenario, so version vN has N nodes and the node count alone
    // tells the versions apart.
    s.nodes.push_back(node("n" + std::to_string(i), i, i));
    ASSERT_TRUE(store->save(s));
  }

  const auto history = store->history("s1");
  ASSERT_EQ(names_of(history), (std::vector<std::string>{"v2", "v1", "v0"}));
  for (std::size_t i = 0; i < history.size(); ++i) {
    // History is newest first: index 0 is v2 with 2 nodes, index 1 is v1 with 1, index 2 is v0
    // with none.
    EXPECT_EQ(history[i].node_count, static_cast<std::int64_t>(2 - i));
    EXPECT_EQ(history[i].wire_count, 0);
    if (i > 0) {
      EXPECT_GT(history[i - 1].stamp, history[i].stamp);
    }
    const auto old = store->version("s1", history[i].stamp);
    ASSERT_TRUE(old) << history[i].stamp;
    EXPECT_EQ(old->name, history[i].name);
    EXPECT_EQ(old->nodes.size(), 2 - i);
  }
  EXPECT_EQ(store->get("s1")->name, "v3");
  EXPECT_EQ(store->list().size(), 1u);
  // history[0] is the newest version, so one millisecond later nothing can match: the lookup is
  // exact and does not fall back to the nearest stamp.
  EXPECT_FALSE(store->version("s1", history[0].stamp + 1));
  // A stamp counts only together with its id; the same stamp under another id finds nothing.
  EXPECT_FALSE(store->version("other", history[0].stamp));
}

TEST(StoreTest, HistoryKeepsTheNewestThirtyVersions) {
  TempDir dir;
  std::int64_t now = 1797330030123;
  // The clock reads now by reference, so the test can hold time still and later turn it back.
  auto store = open_store(dir, [&] { return now; });
  Scenario s = scenario("s1", "");
  // 32 saves archive 31 versions, all within one millisecond: each takes the next free one.
  for (int i = 0; i < 32; ++i) {
    // Not "v" + to_string, nor a literal assigned in the loop: g++ 12 at -O3 reports a false
    // -Wrestrict inside std::string for both (GCC bug 105329).
    s.name = std::string(1, 'v') + std::to_string(i);
    ASSERT_TRUE(store->save(s));
  }
  auto history = store->history("s1");
  // v31 is current and v0 to v30 were archived under now to now + 30. That is one too many, so v0,
  // the oldest, is gone and v1 at now + 1 is the last kept.
  ASSERT_EQ(history.size(), 30u);
  EXPECT_EQ(history.front().name, "v30");
  EXPECT_EQ(history.front().stamp, now + 30);
  EXPECT_EQ(history.back().name, "v1");
  EXPECT_EQ(history.back().stamp, now + 1);
  EXPECT_EQ(files_in(dir.file("history/s1")), 30u);

  // A later version never sorts below the kept ones: not when the freed oldest name would be
  // the current millisecond, nor after the clock steps back.
  s.name = "v32";
  // This archives v31. The millisecond now became free when v0 was trimmed, but taking it would
  // sort v31 below v1 and make it the next to be trimmed.
  ASSERT_TRUE(store->save(s));
  // The clock goes back a minute, and v32, archived by the next save, must still come out on top.
  // In all v0 to v32 were archived, 33 versions, of which the newest 30 run from v3 to v32.
  now -= 60000;
  s.name = "v33";
  ASSERT_TRUE(store->save(s));
  history = store->history("s1");
  ASSERT_EQ(history.size(), 30u);
  EXPECT_EQ(history[0].name, "v32");
  EXPECT_EQ(history[1].name, "v31");
  EXPECT_EQ(history.back().name, "v3");
}

TEST(StoreTest, HistorySkipsFilesThatDoNotRead) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->save(scenario("s1", "a")));
  ASSERT_TRUE(store->save(scenario("s1", "b")));
  const std::string hist = dir.file("history/s1");
  // The name is a proper stamp but the content does not parse, so the file must be left out of the
  // list and must not be found by its stamp either.
  ASSERT_TRUE(write_file_atomic(hist + "/20260101-000000.000.json", "{broken"));
  ASSERT_TRUE(write_file_atomic(hist + "/notes.txt", "{}"));
  // Readable content under a name that is no stamp is still listed. Its stamp is 0, which sorts it
  // behind the version the store archived itself.
  ASSERT_TRUE(write_file_atomic(hist + "/by-hand.json", R"({"id":"s1","name":"hand"})"));
  // A directory whose name ends like a version file must not be taken for one.
  ASSERT_TRUE(make_dirs(hist + "/sub.json"));

  const auto history = store->history("s1");
  ASSERT_EQ(names_of(history), (std::vector<std::string>{"a", "hand"}));
  EXPECT_EQ(history[1].stamp, 0);  // a name that is not a stamp
  EXPECT_FALSE(store->version("s1", *parse_stamp("20260101-000000.000")));
  EXPECT_TRUE(store->history("missing").empty());
}

TEST(StoreTest, HistoryNames) {
  // Letters, digits and "-" stay as they are, and other bytes become "%" with two uppercase hex
  // digits: in "ab/c.d" the "/" turns into %2F and the "." into %2E. Since "_" is escaped too, a
  // legacy name with a replaced character can never equal a current name.
  const struct {
    std::string id;
    std::string name;
    std::string legacy;
  } cases[] = {
      {"ab/c.d", "ab%2Fc%2Ed", "ab_c_d"},
      {"Az09-", "Az09-", "Az09-"},
      {"a_b", "a%5Fb", "a_b"},
      {"../..", "%2E%2E%2F%2E%2E", "_____"},
      {"a b\\c", "a%20b%5Cc", "a_b_c"},
      {"сц", "%D1%81%D1%86", "__"},  // the legacy name: each two-byte character is one "_"
      {"x€y", "x%E2%82%ACy", "x_y"},
      {"\xF0\x9F\x98\x80!", "%F0%9F%98%80%21", "__"},
      {"a\xFF\xFE", "a%FF%FE", "a__"},  // stray bytes count one each
      {"\xE2\x82", "%E2%82", "__"},     // a cut-off sequence
      {"%41", "%2541", "_41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_name(c.id), c.name) << c.id;
    // Reading the name back must give the exact bytes of the id, even where they are not valid
    // UTF-8.
    EXPECT_EQ(id_from_history_name(c.name), c.id) << c.name;
    EXPECT_EQ(legacy_history_name(c.id), c.legacy) << c.id;
  }
  // Names history_name never gives read back as nothing, so a legacy or stray directory is
  // never taken for some id's history.
  for (const char* name : {"", "a_b", "%2e", "%41", "%4", "%", "a%G1", ".."}) {
    // "%2e" has a lowercase digit, "%41" escapes a letter that is written plainly, "%4" and "%"
    // are cut off, and "a%G1" has a digit that is not hex. Accepting such forms would give one id
    // several directory names.
    EXPECT_FALSE(id_from_history_name(name)) << name;
  }
}

TEST(StoreTest, IdsThatOnceSharedAHistoryDirectoryKeepTheirOwn) {
  // Both ids of each pair have the same legacy name: "a.b" and "a_b" give "a_b", and the two
  // four-letter Cyrillic words give "____".
  const std::pair<std::string, std::string> pairs[] = {
      {"a.b", "a_b"}, {"свет", "вода"}, {"a b", "a/b"}, {"x€", "x_"}, {"..", "__"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " / " + second);
    TempDir dir;
    std::int64_t now = 1797330030123;
    // Each reading moves the clock on by a millisecond, so stamps differ without waiting.
    auto store = open_store(dir, [&] { return now++; });
    ASSERT_TRUE(store->save(scenario(second, "other-0")));
    ASSERT_TRUE(store->save(scenario(second, "other-1")));
    // Enough versions of the first to trim its history.
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(store->save(scenario(first, std::string(1, 'v') + std::to_string(i))));
    ASSERT_TRUE(store->save(scenario(second, "other-2")));

    // 33 saves archive v0 to v31, 32 versions, so trimming does take place. In a shared directory
    // it would remove the second id's versions first, as those are older.
    EXPECT_EQ(store->history(first).size(), kHistoryLimit);
    EXPECT_EQ(store->history(first).front().name, "v31");
    EXPECT_EQ(names_of(store->history(second)), (std::vector<std::string>{"other-1", "other-0"}));
    EXPECT_EQ(files_in(dir.file("history/" + history_name(second))), 2u);
  }
}

TEST(StoreTest, LegacyHistoryDirectoriesAreTakenOverOnlyWhenUnambiguous) {
  // Puts one version into the directory the legacy scheme gives for this id. A failed ASSERT in
  // here leaves only the lambda, not the test around it.
  const auto write_legacy = [](const TempDir& dir, const std::string& id, const std::string& name) {
    Scenario s = scenario(id, name);
    ASSERT_TRUE(make_dirs(dir.file("history/" + legacy_history_name(id))));
    ASSERT_TRUE(write_file_atomic(dir.file("history/" + legacy_history_name(id) + "/20260101-000000.000.json"),
                                  json_text(model::to_json(s))));
  };
  {
    // One present id maps to the old directory: its versions are found and its new ones join them.
    TempDir dir;
    // The temporary store is gone at the end of this statement, so the legacy file is written
    // while no store is open and is met by the one opened next.
    ASSERT_TRUE(open_store(dir)->save(scenario("свет", "сейчас")));
    write_legacy(dir, "свет", "старый");
    auto store = open_store(dir);
    EXPECT_EQ(names_of(store->history("свет")), std::vector<std::string>{"старый"});
    // This save archives "сейчас", which must land beside the old version, and the legacy
    // directory must no longer exist.
    ASSERT_TRUE(store->save(scenario("свет", "новый")));
    EXPECT_EQ(names_of(store->history("свет")), (std::vector<std::string>{"сейчас", "старый"}));
    EXPECT_FALSE(file_exists(dir.file("history/____")));
  }
  {
    // Two present ids map to it: whose versions are whose cannot be told, so neither lists them.
    TempDir dir;
    {
      // The inner scope closes the store before the legacy directory is written, so the next open
      // sees both ids and the directory together.
      auto store = open_store(dir);
      ASSERT_TRUE(store->save(scenario("свет", "a")));
      ASSERT_TRUE(store->save(scenario("вода", "b")));
    }
    write_legacy(dir, "свет", "старый");
    auto store = open_store(dir);
    EXPECT_TRUE(store->history("свет").empty());
    EXPECT_TRUE(store->history("вода").empty());
    EXPECT_TRUE(file_exists(dir.file("history/____")));
  }
  {
    // Ids of plain letters, digits and "-" had the same directory then as now.
    TempDir dir;
    ASSERT_TRUE(open_store(dir)->save(scenario("abc-1", "сейчас")));
    write_legacy(dir, "abc-1", "старый");
    // For such an id the legacy and current names are equal, so there is nothing to take over and
    // the old version is found in place.
    EXPECT_EQ(names_of(open_store(dir)->history("abc-1")), std::vector<std::string>{"старый"});
  }
}

TEST(StoreTest, ASaveThatWouldNotReadBackIsRefused) {
  // Builds a scenario whose JSON is nested exactly this many levels deep. The empty props object
  // is one level, the loop wraps it levels - 4 times, and the scenario, its node list and the node
  // add three. For 62 levels that is 1 + 58 + 3.
  const auto of_depth = [](int levels) {
    Json props = Json::object();
    for (int i = 1; i < levels - 3; ++i) props = Json{{"a", props}};  // scenario, nodes, node, props
    Scenario s = scenario("deep", "глубокий");
    model::Node n = node("n", 0, 0);
    n.props = std::make_shared<const Json>(std::move(props));
    s.nodes.push_back(std::move(n));
    return s;
  };
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->save(of_depth(model::kMaxScenarioDepth)));
  // One level more under the same id: the refusal must also leave the version saved before in
  // place, which the reopened store shows below.
  const auto refused = store->save(of_depth(model::kMaxScenarioDepth + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "сценарий вложен слишком глубоко: больше 62 уровней");

  // The store file and the export of what was kept read back.
  auto reopened = open_store(dir);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->get("deep"));
  // Both sides are dereferenced to compare the JSON values; the pointers themselves always differ.
  EXPECT_EQ(*reopened->get("deep")->nodes[0].props, *of_depth(model::kMaxScenarioDepth).nodes[0].props);
  // The bundle wraps its scenarios in an object and an array, two levels more than the scenario
  // alone, and the deepest scenario accepted must still parse inside it.
  EXPECT_TRUE(model::parse_bundle(json_text(model::to_json(reopened->bundle()))));
}

TEST(StoreTest, StampsAreUtcAndRoundTrip) {
  const struct {
    // The cases cover the epoch, the last millisecond of a leap day, and -1, which must round down
    // into 1969 instead of towards zero.
    std::int64_t ms;
    std::string text;
  } cases[] = {
      {0, "19700101-000000.000"},
      {1797330030123, "20261215-102030.123"},
      {951868799999, "20000229-235959.999"},
      {-1, "19691231-235959.999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_stamp(c.ms), c.text);
    EXPECT_EQ(parse_stamp(c.text), c.ms) << c.text;
  }
  // Beside wrong lengths and separators, these hold fields out of range: month 13, 30 February,
  // hour 24, minute 60 and second 60. The last one has a sign where a digit belongs.
  for (const std::string bad : {"", "20261215-102030.12", "20261215-102030.1234", "20261215_102030.123",
                                "20261215-102030,123", "2026121a-102030.123", "20261315-102030.123",
                                "20260230-102030.123", "20261215-242030.123", "20261215-106030.123",
                                "20261215-102060.123", "-2026121-102030.123"}) {
    EXPECT_FALSE(parse_stamp(bad)) << bad;
  }
}

// Restores the process's time zone when a test is done with it.
class ZoneGuard {
 public:
  ZoneGuard() {
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ZoneGuard() {
    // An unset TZ is not the same as an empty one, so a variable that was absent is removed again
    // instead of being set to "".
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Saves nothing itself, so a ZoneGuard must already exist. The C library takes up the changed
  // variable on tzset().
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved_;
};

TEST(StoreTest, VersionFindsHistoryStampsInAnyTimeZone) {
  // Declared first and therefore destroyed last, after the store and the directory.
  ZoneGuard guard;
  TempDir dir;
  auto store = open_store(dir);
  // In POSIX zone strings the sign is reversed: "-9" lies east of UTC and "+5" west.
  ZoneGuard::use("XYZ-9");  // nine hours east of UTC
  const std::int64_t before = unix_millis_now();
  ASSERT_TRUE(store->save(scenario("s1", "old")));
  ASSERT_TRUE(store->save(scenario("s1", "new")));
  const std::int64_t after = unix_millis_now();
  const auto history = store->history("s1");
  ASSERT_EQ(history.size(), 1u);
  // A stamp written in local time would be hours away from the real moment.
  EXPECT_GE(history[0].stamp, before);
  EXPECT_LE(history[0].stamp, after + 1);

  // The zone moves by 14 hours between writing and looking up. A file name built from local time
  // would no longer match the stamp here.
  ZoneGuard::use("ABC+5");  // five hours west
  const auto found = store->version("s1", history[0].stamp);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "old");
  EXPECT_TRUE(file_exists(dir.file("history/s1/" + format_stamp(history[0].stamp) + ".json")));
}

TEST(StoreTest, ImportKeepsDuplicatesAndFillsEmptyIds) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->save(scenario("old", "старый")));
  ASSERT_TRUE(store->save(scenario("a", "будет заменён")));

  Scenario first = scenario("a", "first");
  first.updated_at = 5;
  // The first "a" keeps its id, the second "a" and the one without an id each get a generated one,
  // and "b" stays. Nothing is dropped or merged.
  ASSERT_TRUE(store->replace({first, scenario("a", "second"), scenario("", "third"), scenario("b", "fourth")}));

  const auto list = store->list();
  ASSERT_EQ(names_of(list), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].updated_at, 5);  // imported as it was
  EXPECT_EQ(list[1].updated_at, 0);
  EXPECT_TRUE(is_hex_id(list[1].id)) << list[1].id;
  EXPECT_TRUE(is_hex_id(list[2].id)) << list[2].id;
  EXPECT_NE(list[1].id, list[2].id);
  EXPECT_EQ(list[3].id, "b");
  EXPECT_FALSE(store->get("old"));
  // What it replaces and what it drops are archived, as a save would; what it does not touch is not.
  EXPECT_EQ(names_of(store->history("a")), std::vector<std::string>{"будет заменён"});
  EXPECT_EQ(names_of(store->history("old")), std::vector<std::string>{"старый"});
  // Replacing the content with itself changes no scenario, so "a" must still have just one
  // archived version.
  ASSERT_TRUE(store->replace(store->list()));
  EXPECT_EQ(store->history("a").size(), 1u);

  EXPECT_EQ(names_of(open_store(dir)->list()), names_of(list));
}

TEST(StoreTest, LayoutMovesBlocksWithoutArchiving) {
  TempDir dir;
  auto store = open_store(dir);
  Scenario s = scenario("s1", "раскладка");
  s.nodes = {node("n1", 0, 0), node("n2", 10.5, 10)};
  auto saved = store->save(s);
  ASSERT_TRUE(saved);
  const std::string file = dir.file("scenarios.json");
  // The inode stands for the written image: it stays the same as long as nothing replaces the
  // file.
  const ino_t first_image = inode_of(file);

  // Unchanged positions and unknown blocks write nothing.
  auto same = store->update_layout("s1", {{"n1", 0, 0}, {"n2", 10.5, 10}, {"zz", 5, 5}});
  // The result has two layers: the outer one tells whether the operation worked, the inner bool
  // whether the scenario exists. An unknown block such as "zz" is ignored and is no error.
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_EQ(inode_of(file), first_image);

  auto missing = store->update_layout("nope", {{"n1", 1, 1}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(inode_of(file), first_image);

  // The last entry for a block wins.
  auto moved = store->update_layout("s1", {{"n1", 1, 1}, {"n1", 2, 3.25}});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_NE(inode_of(file), first_image);
  const auto now = store->get("s1");
  EXPECT_EQ(now->nodes[0].x, 2);
  EXPECT_EQ(now->nodes[0].y, 3.25);
  EXPECT_EQ(now->nodes[1].x, 10.5);
  // Moving blocks is not an edit: the time of change stays and no version is archived.
  EXPECT_EQ(now->updated_at, saved->updated_at);
  EXPECT_TRUE(store->history("s1").empty());
  const auto on_disk = open_store(dir)->get("s1");
  EXPECT_EQ(on_disk->nodes[0].y, 3.25);
}

TEST(StoreTest, DeleteKeepsHistoryEndingWithTheDeletedVersion) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->save(scenario("keep", "другой")));
  ASSERT_TRUE(store->save(scenario("s1", "v0")));
  ASSERT_TRUE(store->save(scenario("s1", "v1")));
  // Removal archives the current version first, so v1 joins v0 in the history and can still be
  // read after the scenario is gone.
  ASSERT_TRUE(store->remove("s1"));

  EXPECT_FALSE(store->get("s1"));
  EXPECT_EQ(names_of(store->list()), std::vector<std::string>{"другой"});
  const auto history = store->history("s1");
  ASSERT_EQ(names_of(history), (std::vector<std::string>{"v1", "v0"}));
  EXPECT_EQ(store->version("s1", history[0].stamp)->name, "v1");
  EXPECT_EQ(names_of(open_store(dir)->list()), std::vector<std::string>{"другой"});
}

TEST(StoreTest, DeletingAnUnknownIdStillWrites) {
  TempDir dir;
  auto store = open_store(dir);
  const std::string file = dir.file("scenarios.json");
  // Removing an id that does not exist counts as success and still writes the whole bundle, here
  // an empty one.
  ASSERT_TRUE(store->remove("nope"));  // the first write creates the file
  ASSERT_TRUE(file_exists(file));
  EXPECT_TRUE(open_store(dir)->list().empty());

  ASSERT_TRUE(store->save(scenario("s1", "есть")));
  const ino_t before = inode_of(file);
  ASSERT_TRUE(store->remove("nope"));
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(names_of(open_store(dir)->list()), std::vector<std::string>{"есть"});
  // There was no version to archive, so no history directory is made for the unknown id.
  EXPECT_FALSE(file_exists(dir.file("history/nope")));
}

TEST(StoreTest, OpenReadsTheFileAndFillsMissingIds) {
  TempDir dir;
  // Null lists and absent fields must be accepted, and the second and third entries need new ids:
  // one has none, the other repeats "a".
  ASSERT_TRUE(write_file_atomic(dir.file("scenarios.json"), R"({"version": 1, "scenarios": [
    {"id": "a", "name": "one", "enabled": true, "nodes": null, "wires": null, "updatedAt": 7},
    {"id": "", "name": "two"},
    {"id": "a", "name": "three"}]})"));
  auto store = open_store(dir);
  const auto list = store->list();
  ASSERT_EQ(names_of(list), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(list[0].id, "a");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].updated_at, 7);
  EXPECT_TRUE(is_hex_id(list[1].id));
  // A repeated id would otherwise shadow the first scenario; it gets an id of its own.
  EXPECT_TRUE(is_hex_id(list[2].id));
  EXPECT_EQ(store->get("a")->name, "one");
}

TEST(StoreTest, OpenFailsOnABrokenFileAndLeavesItAlone) {
  // Cut-off JSON, an empty file, a wrong top-level type, and wrong types for the list and for an
  // id. An empty file is an error too, unlike an absent one, which opens as an empty store.
  const struct {
    std::string content;
    std::string prefix;
  } cases[] = {
      {"{", "разбор сценариев: "},
      {"", "разбор сценариев: "},
      {"[]", "разбор сценариев: "},
      {R"({"version": 1, "scenarios": 5})", "разбор сценариев: "},
      {R"({"version": 1, "scenarios": [{"id": 3}]})", "разбор сценариев: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.file("scenarios.json");
    ASSERT_TRUE(write_file_atomic(file, c.content));
    auto store = ScenarioStore::open(dir.path());
    ASSERT_FALSE(store) << c.content;
    EXPECT_TRUE(store.error().text().starts_with(c.prefix)) << store.error().text();
    // The file must stay byte for byte as it was, so its content can still be repaired by hand.
    EXPECT_EQ(*read_file(file), c.content);
  }

  TempDir dir;
  // A directory in place of the file exists but cannot be read. This must be reported, not treated
  // like an absent file, or the store would start out empty.
  ASSERT_TRUE(make_dirs(dir.file("scenarios.json")));
  auto unreadable = ScenarioStore::open(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("чтение сценариев: ")) << unreadable.error().text();

  // A plain file where a parent directory is needed makes creating the data directory fail.
  ASSERT_TRUE(write_file_atomic(dir.file("plain"), "x"));
  auto no_dir = ScenarioStore::open(dir.file("plain/data"));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().text().starts_with("каталог данных: ")) << no_dir.error().text();

  // Absent parent directories are created along the way.
  auto made = ScenarioStore::open(dir.file("new/deeper/data"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE((*made)->list().empty());
}

TEST(StoreTest, AFailedWriteKeepsTheChangeForTheNextOne) {
  TempDir dir;
  auto store = open_store(dir);
  // A directory where the next image would be written makes the write fail.
  ASSERT_TRUE(make_dirs(dir.file("scenarios.json.tmp")));
  auto failed = store->save(scenario("s1", "первый"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("запись сценариев: ")) << failed.error().text();
  // The save reported an error, yet the change stays in memory: a failed save is not rolled back.
  EXPECT_EQ(store->get("s1")->name, "первый");
  EXPECT_FALSE(file_exists(dir.file("scenarios.json")));

  std::filesystem::remove(dir.file("scenarios.json.tmp"));
  // Each write holds the whole bundle, so saving s2 also brings s1 to disk.
  ASSERT_TRUE(store->save(scenario("s2", "второй")));
  EXPECT_EQ(names_of(open_store(dir)->list()), (std::vector<std::string>{"первый", "второй"}));
}

TEST(StoreTest, PositionAndVersionJson) {
  // A whole coordinate is written without a fraction, 10 and not 10.0, while 2.5 keeps its own.
  EXPECT_EQ(json_text(to_json(Position{"n1", 10, 2.5})), R"({"id":"n1","x":10,"y":2.5})");
  EXPECT_EQ(json_text(to_json(Version{1797330030123, "Свет", 3, 2})),
            R"({"stamp":1797330030123,"name":"Свет","nodeCount":3,"wireCount":2})");

  auto p = position_from_json(Json::parse(R"({"id":"n2","x":-1.5,"y":4})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "n2");
  EXPECT_EQ(p->x, -1.5);
  EXPECT_EQ(p->y, 4);
  auto v = version_from_json(Json::parse(R"({"stamp":12,"name":"x","nodeCount":1,"wireCount":0})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stamp, 12);
  EXPECT_EQ(v->node_count, 1);

  // Wrong types are refused, not converted: a number in quotes, a numeric id, and an array instead
  // of an object.
  for (const char* bad : {R"({"id":"n","x":"1"})", R"({"id":5})", "[]"}) {
    EXPECT_FALSE(position_from_json(Json::parse(bad))) << bad;
  }
  EXPECT_FALSE(version_from_json(Json::parse(R"({"stamp":"12"})")));
}

}  // namespace
}  // namespace dororiruvi::store
