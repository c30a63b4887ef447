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
run ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORORIRUVI_SANITIZE=address,undefined -DDORORIRUVI_STRICT=ON \
  -DDORORIRUVI_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
run ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|asan'

if grep -rqs 'LABELS.*tsan' --include=CMakeLists.txt tests; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORORIRUVI_SANITIZE=thread -DDORORIRUVI_STRICT=ON \
    -DDORORIRUVI_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan
fi

exit $status
