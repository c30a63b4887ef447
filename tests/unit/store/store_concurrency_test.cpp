#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "store/store.h"
#include "unit/store/temp_dir.h"

namespace dororiruvi::store {
namespace {

TEST(StoreConcurrencyTest, ConcurrentChangesEndInOneWholeFile) {
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 12;
  testing::TempDir dir;
  // A frozen clock puts every archive into the same millisecond.
  auto opened = ScenarioStore::open(dir.path(), [] { return std::int64_t{1797330030123}; });
  ASSERT_TRUE(opened) << opened.error().text();
  ScenarioStore& store = **opened;

  model::Scenario shared;
  shared.id = "shared";
  shared.nodes.push_back(model::Node{"n1", "debug", "", 0, 0, nullptr});
  ASSERT_TRUE(store.save(shared));

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSavesEach; ++i) {
        model::Scenario own;
        // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
        // "w" + std::to_string(...) (GCC bug 105329).
        own.id = "w";
        own.id += std::to_string(w) + "-" + std::to_string(i);
        own.name = own.id;
        if (!store.save(own)) ++failures;
        model::Scenario again = shared;
        again.name = "from " + own.id;
        if (!store.save(again)) ++failures;
        if (!store.update_layout("shared", {{"n1", static_cast<double>(w), static_cast<double>(i)}})) ++failures;
      }
      if (!store.remove("w" + std::to_string(w) + "-0")) ++failures;
    });
  }
  // Readers run alongside and always see whole scenarios.
  threads.emplace_back([&] {
    while (writing) {
      for (const auto& s : store.list()) {
        if (s.id.empty()) ++failures;
      }
      (void)store.history("shared");
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing = false;
  threads.back().join();
  EXPECT_EQ(failures, 0);

  // The last image written is the last state, and it holds every scenario saved and not removed.
  const auto text = read_file(dir.file("scenarios.json"));
  ASSERT_TRUE(text);
  auto bundle = model::parse_bundle(*text);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(json_text(model::to_json(*bundle)), json_text(model::to_json(store.bundle())));
  std::set<std::string> ids;
  for (const auto& s : bundle->scenarios) ids.insert(s.id);
  EXPECT_EQ(ids.size(), bundle->scenarios.size());
  EXPECT_EQ(ids.size(), 1u + kWriters * (kSavesEach - 1));
  EXPECT_TRUE(ids.contains("shared"));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_FALSE(ids.contains("w" + std::to_string(w) + "-0"));
    EXPECT_TRUE(ids.contains("w" + std::to_string(w) + "-" + std::to_string(kSavesEach - 1)));
  }
  // Every one of the 48 replaced versions of "shared" got a name of its own; 30 are kept.
  const auto history = store.history("shared");
  ASSERT_EQ(history.size(), kHistoryLimit);
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_GT(history[i - 1].stamp, history[i].stamp);
  // Saves of one scenario never archive the same version twice: each name appears once, and
  // the current one not at all.
  std::set<std::string> archived;
  for (const auto& v : history) {
    EXPECT_TRUE(v.name.starts_with("from ")) << v.name;
    archived.insert(v.name);
  }
  EXPECT_EQ(archived.size(), history.size());
  EXPECT_FALSE(archived.contains(store.get("shared")->name));
}

}  // namespace
}  // namespace dororiruvi::store
