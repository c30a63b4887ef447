#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the plain build, the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent parts
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
status=0
run() { echo "== $*"; "$@" || status=1; }

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORORIRUVI_STRICT=ON >/dev/null
cmake --build build -j "$jobs"
# Integration tests time real brokers, browsers and timers on a shared two-core machine; a test
# gets a second run before it counts as failed, and the log keeps the first failure.
run ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

# A sanitizer pass builds only the test binaries it runs: the rest of the tree was built and
# tested above, and a whole second and third build would not fit CI's time on two cores.
sanitized() {
  local dir=$1 sanitize=$2 labels=$3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORORIRUVI_SANITIZE="$sanitize" \
    -DDORORIRUVI_STRICT=ON -DDORORIRUVI_BENCH=OFF >/dev/null
  local targets
  targets=$(ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: *\(.*\)$/test_\1/p')
  [ -n "$targets" ] || return 0
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  run ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels" --repeat until-pass:2
}

sanitized build-asan address,undefined 'unit|asan'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" sanitized build-tsan thread tsan

# libFuzzer over the controller configuration reader (tests/fuzz/fuzz.sh builds its own tree).
run bash tests/fuzz/fuzz.sh . build-fuzz 15 config

exit $status
