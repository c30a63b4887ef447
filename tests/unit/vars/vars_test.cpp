// The shared variable store: writes and what they report, the file of persisted variables,
// named events, and subscribers that act from inside their own callback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "unit/store/temp_dir.h"
#include "vars/vars.h"

namespace dororiruvi::vars {
namespace {

using store::testing::inode_of;
using store::testing::TempDir;

// Puts name, value and persist flag into one string per variable, so that a single vector
// comparison checks all three and the order as well.
std::vector<std::string> names(const std::vector<Value>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.name + "=" + v.value + (v.persist ? " 📌" : ""));
  return out;
}

// Sorted because directory iteration has no fixed order; callers compare the whole list or index
// into it.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VarsStore, WritesReportWhatChanged) {
  // Declared before the store and so destroyed after it: the directory still exists while the
  // store closes and writes its last state.
  TempDir dir;
  VariableStore store(dir.path());
  const struct {
    const char* value;
    const char* prev;
    bool changed;
  } writes[] = {{"дома", "", true}, {"дома", "дома", false}, {"гости", "дома", true}, {"", "гости", true}};
  // The rows depend on each other, as all go to one store: each prev is the value of the row
  // before, and the first, for an unknown name, is empty. Writing "" over "гости" counts as a
  // change, not as a removal.
  for (const auto& w : writes) {
    const Change c = store.set("режим", w.value, false);
    EXPECT_EQ(c.name, "режим");
    EXPECT_EQ(c.value, w.value);
    EXPECT_EQ(c.prev, w.prev) << w.value;
    EXPECT_EQ(c.changed, w.changed) << w.value;
  }
  // A variable with an empty value still exists, so get returns "" here and nullopt only for an
  // unknown or removed name.
  EXPECT_EQ(store.get("режим"), "");
  EXPECT_EQ(store.get("нет"), std::nullopt);
  store.remove("режим");
  store.remove("нет");  // unknown: nothing happens
  EXPECT_EQ(store.get("режим"), std::nullopt);
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(json_text(to_json(store.list())), "[]");
}

TEST(VarsStore, ListIsSortedByName) {
  TempDir dir;
  VariableStore store(dir.path());
  // The expected order is by bytes, not by alphabet: "B" (0x42) comes before "a" (0x61), "a"
  // before its extension "a1", and "ä", whose UTF-8 form starts with 0xC3, after all ASCII names.
  for (const char* n : {"b", "a", "B", "ä", "a1"}) store.set(n, "1", false);
  EXPECT_EQ(names(store.list()), (std::vector<std::string>{"B=1", "a=1", "a1=1", "b=1", "ä=1"}));
}

TEST(VarsStore, OnlyPersistedVariablesReachTheFileSortedAndIndented) {
  TempDir dir;
  const std::string path = dir.file("variables.json");
  std::vector<Value> list;
  {
    VariableStore store(dir.path());
    store.set("temp", "1", false);
    EXPECT_TRUE(files_in(dir.path()).empty()) << "a variable that does not persist never touches the disk";
    store.set("zeta", "<&>", true);
    store.set("alpha", "a", true);
    store.set("temp", "2", false);
    // Taken while the store is open and kept outside its scope, because the timestamps are needed
    // to build the expected file text after it has closed.
    list = store.list();
  }
  // Closing folds the log into the file.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"variables.json"}));
  // The update times differ from run to run, so they are looked up in the saved list. An unknown
  // name gives an empty string, which makes the comparison below fail.
  const auto stamp = [&](const char* n) {
    for (const auto& v : list) {
      if (v.name == n) return std::to_string(v.updated_at);
    }
    return std::string();
  };
  EXPECT_EQ(*read_file(path), "{\n  \"alpha\": {\n    \"name\": \"alpha\",\n    \"value\": \"a\",\n    \"persist\": true,\n"
                              "    \"updatedAt\": " + stamp("alpha") +
                                  "\n  },\n  \"zeta\": {\n    \"name\": \"zeta\",\n    \"value\": \"\\u003c\\u0026\\u003e\",\n"
                                  "    \"persist\": true,\n    \"updatedAt\": " + stamp("zeta") + "\n  }\n}");
  {
    VariableStore store(dir.path());
    EXPECT_EQ(names(store.list()), (std::vector<std::string>{"alpha=a 📌", "zeta=<&> 📌"}));
    // The inode is compared rather than the content, since replacing the file with an identical
    // copy would leave the text the same.
    const ino_t before = inode_of(path);
    store.set("temp", "3", false);
    EXPECT_EQ(inode_of(path), before) << "a write of a variable that never persisted leaves the file alone";
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"variables.json"}));
    // Written with persist off: out of the file, its value kept in memory only.
    store.set("alpha", "b", false);
    store.remove("zeta");
    // Each answered change is on disk already: a store opened now (as after a crash) sees it.
    EXPECT_EQ(names(VariableStore(dir.path()).list()), std::vector<std::string>{});
    store.set("kept", "k", true);
    EXPECT_EQ(names(VariableStore(dir.path()).list()), std::vector<std::string>{"kept=k 📌"});
  }
  VariableStore again(dir.path());
  EXPECT_EQ(names(again.list()), (std::vector<std::string>{"kept=k 📌"}));
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"variables.json"}));
}

TEST(VarsStore, ALogLineCutShortByACrashEndsTheReplay) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("variables.json"), R"({"a":{"value":"1"}})"));
  // Replayed over a=1 from the file: the first line adds b=2, the second deletes a, and the third
  // breaks off inside a key and is dropped. Only b remains, and it counts as persisted although
  // its log line has no persist field.
  ASSERT_TRUE(write_file_atomic(dir.file("variables.log"),
                                "{\"name\":\"b\",\"value\":\"2\",\"updatedAt\":7}\n{\"name\":\"a\",\"delete\":true}\n"
                                "{\"name\":\"c\",\"value\":\"3\",\"upd"));
  {
    VariableStore store(dir.path());
    EXPECT_EQ(names(store.list()), std::vector<std::string>{"b=2 📌"});
    // The log is already gone while the store is open, so the replayed state is folded into the
    // file on loading and not only on closing.
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"variables.json"});
  }
  EXPECT_EQ(names(VariableStore(dir.path()).list()), std::vector<std::string>{"b=2 📌"});
}

TEST(VarsStore, LoadedVariablesAlwaysPersist) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.file("variables.json"),
                                R"({"a":{"name":"other","value":"1","persist":false,"updatedAt":5},"b":{}})"));
  VariableStore store(dir.path());
  const auto list = store.list();
  // The outer key gives the name, so "other" is ignored, and persist is true whatever the member
  // says. An empty object loads as a variable with an empty value.
  EXPECT_EQ(names(list), (std::vector<std::string>{"a=1 📌", "b= 📌"}));
  EXPECT_EQ(list[0].updated_at, 5);
}

// A damaged file is never overwritten: it is kept aside for the user, and the service starts
// with whatever could be read from it.
TEST(VarsStore, DamagedFileIsRenamedAsideAndTheReadablePartKept) {
  // In the third row only "good" is an object with a string value; "bad" holds a number and
  // "worse" is no object. The last row is well-formed JSON and is refused only for its 100 nested
  // arrays.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> loaded;
  } cases[] = {
      {"not JSON", "{\"a\":", {}},
      {"not an object", "[1,2]", {}},
      {"one bad member", R"({"good":{"value":"1"},"bad":{"value":5},"worse":7})", {"good=1 📌"}},
      {"nested too deep", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.file("variables.json"), c.text));
    VariableStore store(dir.path());
    EXPECT_EQ(names(store.list()), c.loaded) << c.name;
    // The readable part is written back at once, so the next start still has it.
    const auto now = files_in(dir.path());
    // An assertion that ends the test, because now[1] is read below. "variables.json" sorts first,
    // being a prefix of the name of the file kept aside.
    ASSERT_EQ(now.size(), 2u) << c.name;
    EXPECT_EQ(now[0], "variables.json") << c.name;
    EXPECT_TRUE(now[1].starts_with("variables.json.broken-")) << c.name << ": " << now[1];
    EXPECT_EQ(*read_file(dir.file(now[1])), c.text) << c.name;
    EXPECT_EQ(names(VariableStore(dir.path()).list()), c.loaded) << c.name;
    // Still two files after another start: the rewritten file loads cleanly, so nothing more is
    // set aside.
    EXPECT_EQ(files_in(dir.path()).size(), 2u) << c.name;
  }
}

TEST(VarsStore, ASetAnsweredIsOnDiskWhileOthersWriteAtTheSameTime) {
  TempDir dir;
  VariableStore store(dir.path());
  constexpr int kThreads = 4;
  constexpr int kWrites = 60;
  // The threads only count failures; the check is made once, after the inner scope has joined them
  // all.
  std::atomic<int> missing{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          store.set(name, std::to_string(i), true);
          // What is on disk, file and log, as the next start reads it.
          const std::string file = read_file(dir.file("variables.json")).value_or("");
          const std::string log = read_file(dir.file("variables.log")).value_or("");
          // The log has compact lines that start with the name, while the indented file has the
          // name as a key, so each needs its own pattern. The closing quote keeps t0-1 from
          // matching t0-10.
          const std::string line = "{\"name\":\"" + name + "\",";
          if (log.find(line) == std::string::npos && file.find("\"" + name + "\": {") == std::string::npos) {
            missing.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(missing.load(), 0);
  // Each name holds its thread and index, so no write replaces another and 4 * 60 = 240 variables
  // must be there.
  EXPECT_EQ(VariableStore(dir.path()).size(), static_cast<std::size_t>(kThreads * kWrites));
}

TEST(VarsStore, TheCapRefusesOnlyNewNames) {
  TempDir dir;
  VariableStore store(dir.path());
  for (std::size_t i = 0; i < kMaxVariables; ++i) ASSERT_TRUE(store.set_within_cap("v" + std::to_string(i), "", false));
  int heard = 0;
  // Subscribed after the store has been filled, so heard counts only the two attempts below.
  auto cancel = store.subscribe_vars([&](const Change&) { ++heard; });
  // Passed with persist on, so that a refused write which still reached variables.json would be
  // noticed.
  EXPECT_FALSE(store.set_within_cap("one-more", "x", true));
  EXPECT_FALSE(store.get("one-more"));
  EXPECT_FALSE(file_exists(dir.file("variables.json")));
  EXPECT_EQ(heard, 0);
  // v7 exists already, so the cap does not apply. Its value goes from "" to a new text, which is
  // reported as a change and heard once, while the size stays the same.
  const auto kept = store.set_within_cap("v7", "новое", false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->changed);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(store.size(), kMaxVariables);
  EXPECT_EQ(too_many_variables_text(), "слишком много переменных: не больше 10000");
}

TEST(VarsStore, EventsGoToEverySubscriberAndAreNeverStored) {
  TempDir dir;
  VariableStore store(dir.path());
  store.emit("никого", "1");  // no subscribers: nothing happens

  std::vector<std::string> seen;
  auto first = store.subscribe_events([&](const Event& e) { seen.push_back("1:" + e.name + "=" + e.payload); });
  auto second = store.subscribe_events([&](const Event& e) { seen.push_back("2:" + e.name + "=" + e.payload); });
  // Must stay silent: if events reached variable subscribers, a "var:" entry would show up in
  // seen.
  auto vars_only = store.subscribe_vars([&](const Change& c) { seen.push_back("var:" + c.name); });
  store.emit("уход", "True");
  // Sorted so that the test does not depend on the order in which subscribers are called.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:уход=True", "2:уход=True"}));
  EXPECT_EQ(store.get("уход"), std::nullopt);
  EXPECT_TRUE(store.list().empty());

  seen.clear();
  first();
  first();  // twice is harmless
  store.emit("уход", "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"2:уход=x"}));
}

TEST(VarsStore, SubscribersMayCancelWriteAndSubscribeFromTheirCallback) {
  TempDir dir;
  VariableStore store(dir.path());
  std::vector<std::string> seen;
  // Declared on its own first, because the callback captures it by reference and calls it; it has
  // its value by the time of the first write.
  CancelFn self;
  self = store.subscribe_vars([&](const Change& c) {
    seen.push_back("self:" + c.name);
    self();  // the delivery under way goes on
    // Runs after self() and still uses the captures, so cancelling must not destroy a callback
    // that is running. The nested write of b reaches only the other subscriber, and the name check
    // keeps it from causing further writes.
    if (c.name == "a") store.set("b", "from callback", false);
  });
  auto other = store.subscribe_vars([&](const Change& c) { seen.push_back("other:" + c.name + "=" + c.value); });
  store.set("a", "1", false);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"other:a=1", "other:b=from callback", "self:a"}));
  EXPECT_EQ(store.get("b"), "from callback");
}

TEST(VarsStore, CancelAfterTheStoreIsGoneDoesNothing) {
  CancelFn cancel;
  {
    TempDir dir;
    VariableStore store(dir.path());
    cancel = store.subscribe_events([](const Event&) {});
  }
  // The cancel function outlives the store, so it must notice that the store is gone instead of
  // reaching into it.
  cancel();
}

// Writers on several threads, persisted and not, with subscribers coming and going: the file
// ends up with the last state, and every subscriber present throughout hears every write.
TEST(VarsStore, ConcurrentWritersLeaveTheFileWithTheLastState) {
  TempDir dir;
  VariableStore store(dir.path());
  std::atomic<int> heard{0};
  auto steady = store.subscribe_vars([&](const Change&) { heard.fetch_add(1); });
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          // Each thread owns one variable and persists it on odd i only, so it keeps entering and
          // leaving the file. The last i is 39, which is odd, hence 39 with the persist mark at
          // the end.
          store.set("v" + std::to_string(t), std::to_string(i), i % 2 == 1);
          // Subscribes and cancels at once, to change the subscriber list while other threads are
          // delivering.
          auto passing = store.subscribe_vars([](const Change&) {});
          passing();
        }
      });
    }
  }
  // Read right after the writers are joined, so each of the 160 writes must have been delivered by
  // then.
  EXPECT_EQ(heard.load(), kThreads * kWrites);
  // Opened while the first store is still open: the last state must be on disk without a close.
  VariableStore again(dir.path());
  EXPECT_EQ(names(again.list()),
            (std::vector<std::string>{"v0=39 📌", "v1=39 📌", "v2=39 📌", "v3=39 📌"}));
}

}  // namespace
}  // namespace dororiruvi::vars
