// Persistent sets of shared variables from several clients at once: every set answered is on
// disk, so the figure shows what the group commit saves over one write and fsync per set.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vars/vars.h"

namespace {

using dororiruvi::vars::Persist;
using dororiruvi::vars::VariableStore;

// A data directory of its own under TMPDIR (or /tmp), removed afterwards. Where it lives
// decides the figure: fsync on tmpfs is free.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vars-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// range(0): sets in all, each a new persistent variable; range(1): clients setting at once.
void BM_PersistentSets(benchmark::State& state) {
  const auto total = static_cast<int>(state.range(0));
  const auto clients = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    VariableStore store(dir.path());
    state.ResumeTiming();
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&store, c, clients, total] {
          for (int i = c; i < total; i += clients) store.set("v" + std::to_string(i), std::to_string(i), Persist::Yes);
        });
      }
    }
    state.PauseTiming();
    if (store.size() != static_cast<std::size_t>(total)) state.SkipWithError("a set went missing");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_PersistentSets)->Args({1000, 4})->Args({10000, 4})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
