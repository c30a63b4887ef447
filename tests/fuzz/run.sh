#!/usr/bin/env bash
# Builds the packet decoder's libFuzzer target with clang++ (against the codec sources only)
# and runs it for a bounded time. Usage: run.sh SOURCE_ROOT WORK_DIR [SECONDS]
# When clang++ or its libFuzzer runtime is not installed it exits 0 with a note, or 1 in CI and
# under scripts/test.sh (see skip.sh).
set -euo pipefail
src=${1:?source root}
work=${2:?work dir}
seconds=${3:-20}

# shellcheck source=tests/fuzz/skip.sh
. "$src/tests/fuzz/skip.sh"
if ! command -v clang++ >/dev/null 2>&1; then
  skip_or_fail "clang++ is not installed, the packet fuzzer was not built" "apt-get install clang libclang-rt-14-dev"
fi
mkdir -p "$work/corpus"

# The decoder depends on the standard library only, so clang builds it without the rest of
# the tree (clang 14 cannot compile libstdc++ 12's std::expected that the rest uses).
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src/src")
if ! clang++ "${flags[@]}" -o "$work/packet_fuzz" \
    "$src/tests/fuzz/packet_fuzz.cpp" "$src/src/mqtt/decode.cpp" 2>"$work/build.log"; then
  if grep -q "libclang_rt.fuzzer\|fsanitize=fuzzer" "$work/build.log"; then
    cat "$work/build.log"
    skip_or_fail "clang++ has no libFuzzer runtime" "apt-get install libclang-rt-14-dev"
  fi
  cat "$work/build.log"
  exit 1
fi

# Seeds: a few well-formed packets, so the fuzzer starts past the fixed header.
printf '\x20\x02\x00\x00' >"$work/corpus/connack"
printf '\x32\x09\x00\x03a/b\x00\x07on' >"$work/corpus/publish1"
printf '\x90\x03\x00\x01\x80' >"$work/corpus/suback"
printf '\x10\x0e\x00\x04MQTT\x04\x02\x00\x1e\x00\x02id' >"$work/corpus/connect"

"$work/packet_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$work/" "$work/corpus"
