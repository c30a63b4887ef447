#!/usr/bin/env bash
# Builds the service, the unit tests and the engine benchmark for the 32-bit ARMv7 controller
# (Debian armhf) with Debian's cross compiler, runs the tests and a short benchmark under
# qemu-arm, then the armhf service itself against a native broker and simulator, and builds the
# armhf package. Installs whatever of that is missing. Run after the native build: the simulator
# and the broker test use build/homesim.
#
#   bash scripts/cross-armhf.sh [build-dir]     (default build-armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-armhf}
triplet=arm-linux-gnueabihf
started=$SECONDS

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# yaml-cpp's -dev package cannot be installed for two architectures at once (its CMake files sit
# in a shared path), so only its armhf library is installed and a .pc file below points at it;
# the headers are the native package's, which is of the same version.
packages=(
  crossbuild-essential-armhf qemu-user
  libboost-dev:armhf libssl-dev:armhf libcurl4-openssl-dev:armhf libyaml-cpp0.7:armhf libsodium-dev:armhf
  libsystemd-dev:armhf zlib1g-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  libyaml-cpp-dev nlohmann-json3-dev
  mosquitto mosquitto-clients curl lintian
)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
  fi
  echo "cross-armhf: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  # A multiarch library must be of the same version for both architectures: an older native one
  # is upgraded along with it.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
echo "cross-armhf: toolchain ready after $((SECONDS - started)) s"

mkdir -p "$build/pkgconfig-armhf"
yaml_so=$(ls /usr/lib/$triplet/libyaml-cpp.so.* | sort | head -n1)
ln -sf "$yaml_so" "$build/pkgconfig-armhf/libyaml-cpp.so"
cat > "$build/pkgconfig-armhf/yaml-cpp.pc" <<PC
Name: Yaml-cpp
Description: A YAML parser and emitter for C++ (armhf library, native headers)
Version: $(dpkg-query -W -f='${Version}' libyaml-cpp-dev | sed 's/+.*//')
Libs: -L$root/$build/pkgconfig-armhf -lyaml-cpp
Cflags:
PC

# -O2 as the native build has (same code, same warnings), without its debug information: the
# package is stripped anyway and the compile is shorter on CI's two cores.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DDORORIRUVI_STRICT=ON -DDORORIRUVI_WERROR=ON \
  -DDORORIRUVI_PKG_CONFIG_EXTRA="$root/$build/pkgconfig-armhf" "${launcher[@]}" > "$build/configure.log" || { cat "$build/configure.log"; exit 1; }

# Only what runs on the controller or tells about it: the service, the unit tests and the engine
# benchmark. The integration tests need a broker and browsers and run natively.
tests=$(ctest --test-dir "$build" -N -L unit | sed -n 's/^ *Test *#[0-9]*: *\(.*\)$/test_\1/p')
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target dororiruvi bench_engine $tests
echo "cross-armhf: built after $((SECONDS - started)) s"

status=0
run() { echo "== $*"; "$@" || status=1; }
run ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L unit
run ctest --test-dir "$build" --output-on-failure -R '^bench_engine$'
echo "cross-armhf: tests done after $((SECONDS - started)) s"

"${triplet}-strip" -o "$build/dororiruvi.stripped" "$build/dororiruvi"
echo "cross-armhf: stripped armhf program: $(stat -c %s "$build/dororiruvi.stripped") bytes"
if [ -x build/homesim ]; then
  run bash tests/armhf/service_test.sh "$build/dororiruvi" build/homesim
else
  echo "cross-armhf: build/homesim is missing (run the native build first)" >&2
  status=1
fi
run bash tests/packaging/package_test.sh "$build"
echo "cross-armhf: done after $((SECONDS - started)) s"
exit $status
