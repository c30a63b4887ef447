#!/usr/bin/env bash
# Builds and runs the demo: a private mosquitto on a free loopback port, the home-controller
# simulator and the service on http://localhost:8099. Ctrl+C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target dororiruvi homesim

run="$root/demo/run"
mkdir -p "$run/mosquitto"
port=""
for p in $(seq 18830 18990); do
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { port=$p; break; }
done
[ -n "$port" ] || { echo "demo: no free port for the broker" >&2; exit 1; }

cat > "$run/mosquitto/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
# Started as root, mosquitto would switch to its own user and could not write here.
user $(id -un)
persistence true
persistence_location $run/mosquitto/
log_dest stderr
log_type error
log_type warning
CONF

[ -f "$run/config.yaml" ] || cp demo/config.yaml "$run/config.yaml"
# The broker's port changes from run to run; everything else in the file is the user's.
sed -i -E "s#^(  broker: ).*#\1tcp://127.0.0.1:$port#" "$run/config.yaml"

# A first run gets one example scenario: a wall switch toggling a relay.
if [ ! -f "$run/data/scenarios.json" ] && [ -f demo/scenarios.json ]; then
  mkdir -p "$run/data"
  cp demo/scenarios.json "$run/data/scenarios.json"
fi

pids=()
cleanup() {
  trap - INT TERM EXIT
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

/usr/sbin/mosquitto -c "$run/mosquitto/mosquitto.conf" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

./build/homesim -broker "127.0.0.1:$port" -prefix demo &
pids+=($!)
./build/dororiruvi -config "$run/config.yaml" &
pids+=($!)
echo "demo: http://localhost:8099 (broker 127.0.0.1:$port); Ctrl+C stops everything"
wait -n "${pids[@]}" || true
