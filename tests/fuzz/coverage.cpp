// Edge coverage for libFuzzer in a g++ build. g++ cannot emit the counters libFuzzer reads
// (-fsanitize=fuzzer is clang's), but it can call __sanitizer_cov_trace_pc at every basic
// block; this hook turns those calls into hashed edge counts in libFuzzer's "extra counters"
// section, which it reads as coverage. fuzz.sh weakens libFuzzer's own refusing hook so this
// one is linked instead. clang 14 cannot build the tree (libstdc++ 12's std::expected needs a
// newer clang), so the targets are built with g++.

#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = 1 << 16;
thread_local std::uintptr_t previous = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t dr_fuzz_counters[kCounters];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 16)) & (kCounters - 1);
  ++dr_fuzz_counters[here ^ previous];
  previous = here >> 1;
}

// g++ also traces floating-point comparisons, which libFuzzer has no use for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
