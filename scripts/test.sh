#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the plain build, the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent parts under
# ThreadSanitizer, the fuzz targets, and the armhf build under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
status=0
run() { echo "== $*"; "$@" || status=1; }

# Our own builds treat warnings as errors; people who build the program do not. Every test must
# run here: a missing tool fails the configure step or the fuzz scripts instead of skipping.
export DORORIRUVI_REQUIRE_TESTS=1
common=(-G Ninja -DDORORIRUVI_STRICT=ON -DDORORIRUVI_WERROR=ON -DDORORIRUVI_REQUIRE_TESTS=ON)
# A compiler cache makes the later configurations and a repeated run cheap; the cache is keyed by
# paths relative to the checkout, so any clone of the tree shares it.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# -g1 keeps the function names and line tables that backtraces and perf need. Full debug info
# nearly doubles the compile time of the heaviest files (the MQTT client, the TLS and HTTP
# sessions) and triples the size of their objects, which every test binary then links.
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"
run ctest --test-dir build --output-on-failure -j "$jobs"

# A sanitizer pass builds only the test binaries it runs: the rest of the tree was built and
# tested above, and a whole second and third build would not fit CI's time on two cores.
sanitized() {
  local dir=$1 sanitize=$2 labels=$3
  # -g1 keeps the line tables a sanitizer report needs and drops the rest, which costs CI minutes.
  cmake -S . -B "$dir" "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DDORORIRUVI_SANITIZE="$sanitize" -DDORORIRUVI_BENCH=OFF >/dev/null
  local targets
  targets=$(ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *\(.*\)$/test_\1/p')
  [ -n "$targets" ] || return 0
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  run ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels"
}

# The optimised build users and packagers make, so a warning that only -O3 shows can never
# break it unseen. Only the program: its unit tests already run at -O2 above, under the
# sanitizers and on armhf, and building them a fourth time would cost CI two minutes.
release() {
  cmake -S . -B build-release "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DDORORIRUVI_BENCH=OFF >/dev/null
  run cmake --build build-release -j "$jobs" --target dororiruvi
}
release

LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" sanitized build-asan address,undefined 'unit|asan'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" sanitized build-tsan thread tsan

# libFuzzer over every target of tests/fuzz, each for a bounded time (fuzz.sh builds its own tree).
run bash tests/fuzz/fuzz.sh . build-fuzz 12

# The armhf build for the controller: unit tests and the engine benchmark under qemu-arm, the armhf
# service against the native broker and simulator (build/homesim from above), the armhf package.
run bash scripts/cross-armhf.sh

exit $status
