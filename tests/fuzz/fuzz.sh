#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in a tree of their own and runs each for a bounded
# time. Usage: fuzz.sh SOURCE_ROOT BUILD_DIR [SECONDS_EACH [TARGET...]]
# Targets: scenario config codecs http live (all when none are named).
# The targets are built with g++ (clang 14 cannot compile the tree) under AddressSanitizer and
# UBSan, traced per basic block, and linked with clang's libFuzzer runtime (coverage.cpp says
# how). When that runtime is not installed it exits 0 with a note, or 1 in CI and under
# scripts/test.sh (CI=true or DORORIRUVI_REQUIRE_TESTS set), where a skip would hide that nothing
# ran. A crash, leak, sanitizer report or time-out fails the run and leaves the input beside the
# binaries.
# The seed is fixed, so a CI run walks the same inputs as a run by hand on the same tree.
set -euo pipefail
src=$(cd "${1:?source root}" && pwd)
build=${2:?build dir}
seconds=${3:-15}
shift $(($# < 3 ? $# : 3))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scenario config codecs http live)
mkdir -p "$build"
build=$(cd "$build" && pwd)

# shellcheck source=tests/fuzz/skip.sh
. "$src/tests/fuzz/skip.sh"
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$runtime" ]; then
  skip_or_fail "clang's libFuzzer runtime is not installed, the fuzz targets were not built" \
    "apt-get install clang libclang-rt-14-dev"
fi
# libFuzzer refuses g++'s trace-pc calls in a hook of its own; weakened, coverage.cpp's wins.
objcopy -W __sanitizer_cov_trace_pc "$runtime" "$build/libfuzzer.a"

# -g1: line tables for the reports, without the full debug information that costs CI minutes.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDORORIRUVI_FUZZ=ON \
  -DDORORIRUVI_FUZZER_LIB="$build/libfuzzer.a" -DDORORIRUVI_SANITIZE=address,undefined -DDORORIRUVI_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-O1 >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Seeds, so each target starts from well-formed input.
seeds="$build/seeds"
mkdir -p "$seeds"/{scenario,config,codecs,http,live}
printf '%s' '{"id":"s1","name":"Свет","enabled":true,"nodes":[{"id":"a","type":"manual","x":1,"y":2,"props":{"label":"пуск"}},{"id":"b","type":"device_action","x":200,"y":2,"props":{"deviceId":"lamp","property":"State","value":"{payload}"}}],"wires":[{"id":"w","from":{"node":"a","port":0},"to":{"node":"b","port":0}}],"updatedAt":1700000000000}' >"$seeds/scenario/1"
printf '%s' '{"version":1,"scenarios":[{"id":"x","name":"n","enabled":false,"nodes":null,"wires":null}]}' >"$seeds/scenario/2"
printf '%s' '{"controllers":[{"id":"c1","name":"Щит","devices":[{"id":"lamp","name":"Лампа","group":"relay","props":[{"name":"State","type":"bool"}]}]}]}' >"$seeds/config/1"
printf '\000Температура {payload} в {device}: {var:x}\00021.5' >"$seeds/codecs/1"
printf '\001>=\00042' >"$seeds/codecs/2"
printf '\002de ad BE EF\000' >"$seeds/codecs/3"
printf '\004{"a":[1,2.5,"x",null,true]}' >"$seeds/codecs/4"
printf 'GET /api/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >"$seeds/http/1"
printf 'POST /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nContent-Length: 30\r\n\r\n{"name":"n","nodes":[],"x":[]}' >"$seeds/http/2"
printf 'POST /api/import HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{"ver\r\n0\r\n\r\n' >"$seeds/http/3"
printf '\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58' >"$seeds/live/1"
printf '\x89\x80\x00\x00\x00\x00\x88\x82\x00\x00\x00\x00\x03\xe8' >"$seeds/live/2"

# The HTTP targets' handlers can point the broker or outside services at any host the input
# names; a network namespace of their own keeps them on loopback. Without one (not root, no
# unshare) those two are skipped rather than let loose on the network.
# The namespace's own port range is widened: every input leaves a port in TIME_WAIT.
isolated() {
  unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null
    echo "1024 65535" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    exec "$@"' sh "$@"
}
can_isolate=0
if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then can_isolate=1; fi

status=0
for t in "${targets[@]}"; do
  runner=()
  if [ "$t" = http ] || [ "$t" = live ]; then
    if [ $can_isolate = 0 ]; then
      ( skip_or_fail "fuzz_$t needs a private network namespace (unshare -n)" "apt-get install util-linux, and run as root" ) \
        || status=1
      continue
    fi
    runner=(isolated)
  fi
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== fuzz_$t for ${seconds}s"
  if ! "${runner[@]}" "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -seed=1 -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -detect_leaks=0 -artifact_prefix="$build/fuzz_$t-" "$corpus" "$seeds/$t" \
      >"$build/fuzz_$t.log" 2>&1; then
    status=1
    tail -n 60 "$build/fuzz_$t.log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|Done [0-9]+ runs" "$build/fuzz_$t.log" || true
done
exit $status
