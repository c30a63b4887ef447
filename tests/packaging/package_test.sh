#!/usr/bin/env bash
# Builds the Debian package of a build folder with cpack and checks it the way an install would
# meet it: the files and their modes, the control fields, lintian without errors, the systemd unit
# through systemd-analyze verify, and the installed program started with the installed settings
# from a throw-away root (dpkg-deb -x). A package for another architecture runs under qemu.
#
#   bash tests/packaging/package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package: FAILED: $*" >&2
  [ -f "$work/service.log" ] && { echo "--- service.log" >&2; cat "$work/service.log" >&2; }
  exit 1
}

arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] && [ -n "$version" ] || fail "no Debian packaging in $build/CPackConfig.cmake"
deb="$build/packages/dororiruvi_${version}_${arch}.deb"
rm -f "$deb"
# dpkg-shlibdeps looks for the libraries of the package's architecture, not the build machine's.
(cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB --config CPackConfig.cmake >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
[ -f "$deb" ] || fail "cpack made no $deb"
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dororiruvi ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture), want $arch"
depends=$(field Depends)
for dep in adduser libc6 libstdc++6 libyaml-cpp0.7 libcurl4 libsodium23 libsystemd0; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/dororiruvi/config.yaml ||
  fail "the settings file is not a conffile"

# --- files ---
root="$work/root"
# The root is a systemd system (its targets and services are the build machine's) with the
# package unpacked over it.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
dpkg-deb -x "$deb" "$root"
mode() { stat -c %a "$root$1"; }
[ -x "$root/usr/bin/dororiruvi" ] || fail "no /usr/bin/dororiruvi"
[ "$(mode /etc/dororiruvi/config.yaml)" = 600 ] || fail "settings file mode $(mode /etc/dororiruvi/config.yaml)"
grep -qx 'dataDir: /var/lib/dororiruvi' "$root/etc/dororiruvi/config.yaml" || fail "data folder is not /var/lib/dororiruvi"
unit="$root/lib/systemd/system/dororiruvi.service"
[ -f "$unit" ] || fail "no systemd unit"
file -b "$root/usr/bin/dororiruvi" | grep -q 'stripped' && ! file -b "$root/usr/bin/dororiruvi" | grep -q 'not stripped' ||
  fail "the program is not stripped"
for line in Restart=on-failure User=dororiruvi StateDirectory=dororiruvi ProtectSystem=strict \
  NoNewPrivileges=yes ReadWritePaths=/etc/dororiruvi; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -q '^After=.*mosquitto.service' "$unit" || fail "unit does not start after mosquitto"
grep -q '^Wants=.*mosquitto.service' "$unit" || fail "unit does not want mosquitto"
! grep -q '^Requires=' "$unit" || fail "unit requires another unit: the broker may be elsewhere"

# --- lintian and systemd ---
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
echo "package: lintian: $(grep -c '^[EW]:' "$work/lintian.log" || true) errors and warnings"
sed 's/^/  /' "$work/lintian.log"
# The unit's ExecStart is checked inside the unpacked root.
systemd-analyze verify --root="$root" --man=no dororiruvi.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
if grep -v 'mosquitto.service' "$work/verify.log" | grep -q .; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify complained"
fi
echo "package: systemd-analyze verify: unit accepted"

# --- the installed program with the installed settings ---
# The settings are the package's; only the absolute paths move into the throw-away root.
state="$root/var/lib/dororiruvi"
mkdir -p "$state"
sed -i "s#^dataDir: /var/lib/dororiruvi\$#dataDir: $state#" "$root/etc/dororiruvi/config.yaml"
port=""
for _ in $(seq 200); do
  p=$((20000 + RANDOM % 20000))
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { port=$p; break; }
done
[ -n "$port" ] || fail "no free port"
run=()
[ "$arch" = "$(dpkg --print-architecture)" ] || run=(qemu-arm)
"${run[@]}" "$root/usr/bin/dororiruvi" -config "$root/etc/dororiruvi/config.yaml" -listen "127.0.0.1:$port" \
  >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  curl -fsS --max-time 2 "http://127.0.0.1:$port/api/bootstrap" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || fail "the installed program exited"
  sleep 0.2
done
curl -fsS --max-time 5 "http://127.0.0.1:$port/api/bootstrap" >/dev/null || fail "the installed program does not answer"
# Healthy with the installed state folder, though no broker is there.
curl -fsS --max-time 5 "http://127.0.0.1:$port/healthz" | grep -q '"status":"ok"' || fail "the installed program is not healthy"
[ "$(mode /etc/dororiruvi/config.yaml)" = 600 ] || fail "the settings file lost its mode"
kill -TERM "$pid"
wait "$pid" || fail "the installed program did not stop cleanly"
pid=""
echo "package: the installed program started with the installed settings and stopped on SIGTERM"
echo "package: passed"
