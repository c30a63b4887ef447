#!/usr/bin/env bash
# The armhf service under qemu-arm against a native mosquitto and the native home simulator: it
# must start 1,000 scenarios, take the simulator's configuration, run a scenario (a wall switch
# drives a relay) beside 999 that watch other devices, and stay up through 10,000 device values.
# Prints the start-up time and the service's memory idle and after that load.
#
#   bash tests/armhf/service_test.sh ARMHF_DORORIRUVI NATIVE_HOMESIM
#
# Memory: qemu-arm keeps the guest's 4 GiB address space at a base given here, so the resident
# pages of the mappings inside it are the program's own (what a real controller would show),
# apart from qemu's translator and its own heap, which are reported beside.
set -euo pipefail
service=$(realpath "$1")
homesim=$(realpath "$2")
events=10000
prefix=armtest
guest_base=0x10000000000
guest_end=0x10100000000

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "armhf service: FAILED: $*" >&2
  for log in service homesim mosquitto; do
    [ -f "$work/$log.log" ] && { echo "--- $log.log (tail)" >&2; tail -n 20 "$work/$log.log" >&2; }
  done
  exit 1
}

# Polls COMMAND every 0.2 s until it succeeds or SECONDS pass.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 20000))
    port_free "$p" && { echo "$p"; return 0; }
  done
  return 1
}

broker_port=$(free_port) || fail "no free port"
http_port=$(free_port) || fail "no free port"

cat > "$work/mosquitto.conf" <<CONF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
user $(id -un)
log_dest file $work/mosquitto.log
CONF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 port_open "$broker_port" || fail "mosquitto did not start"

mkdir -p "$work/data"
cat > "$work/config.yaml" <<CONF
listen: 127.0.0.1:$http_port
dataDir: data
mqtt:
  broker: tcp://127.0.0.1:$broker_port
  clientId: armhf-service
  prefix: $prefix
CONF
# Every change of the wall switch is passed on to the relay; 999 more scenarios of the same
# shape watch devices nobody drives, as in a large home.
idle_scenarios=999
idle_scenario() {
  printf '    {"id": "armhf-idle-%d", "name": "idle %d", "enabled": true, "nodes": [' "$1" "$1"
  printf '{"id": "event", "type": "device_event", "x": 100, "y": 100, "props": {"deviceId": "idle_%d", ' "$1"
  printf '"property": "State", "mode": "change", "allowRetained": false}}, '
  printf '{"id": "action", "type": "device_action", "x": 400, "y": 100, "props": {"deviceId": "idle_out_%d", ' "$1"
  printf '"property": "State", "action": "payload", "retain": false}}], '
  printf '"wires": [{"id": "w1", "from": {"node": "event", "port": 0}, "to": {"node": "action", "port": 0}}]},\n'
}
{
  printf '{\n  "version": 1,\n  "scenarios": [\n'
  for i in $(seq "$idle_scenarios"); do idle_scenario "$i"; done
} >"$work/data/scenarios.json"
cat >> "$work/data/scenarios.json" <<'JSON'
    {
      "id": "armhf-switch-relay",
      "name": "switch_1 → relay_3",
      "enabled": true,
      "nodes": [
        {"id": "event", "type": "device_event", "x": 100, "y": 100,
         "props": {"deviceId": "switch_1", "property": "State", "mode": "change", "allowRetained": false}},
        {"id": "action", "type": "device_action", "x": 400, "y": 100,
         "props": {"deviceId": "relay_3", "property": "State", "action": "payload", "retain": false}}
      ],
      "wires": [{"id": "w1", "from": {"node": "event", "port": 0}, "to": {"node": "action", "port": 0}}]
    }
  ]
}
JSON

"$homesim" -broker "127.0.0.1:$broker_port" -prefix "$prefix" -rate 0 >"$work/homesim.log" 2>&1 &
pids+=($!)

commands="$prefix/v1/client/devices/relay_3/State"
values="$prefix/v1/server/devices/switch_1/State"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -q 1 -t "$commands" >"$work/commands.txt" 2>/dev/null &
pids+=($!)

started=$(date +%s%N)
QEMU_GUEST_BASE=$guest_base qemu-arm "$service" -config "$work/config.yaml" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")

# A child that has exited stays a zombie until it is waited for: not alive.
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]; }
api() { curl -fsS --max-time 5 "http://127.0.0.1:$http_port$1"; }
wait_for 60 port_open "$http_port" || fail "the web server did not start"
running_scenarios() { api /api/scenarios | grep -o '"running": *true' | wc -l; }
[ "$(running_scenarios)" -eq $((idle_scenarios + 1)) ] || fail "not every scenario runs: $(running_scenarios)"
echo "armhf service: $((idle_scenarios + 1)) scenarios, serving HTTP after $((($(date +%s%N) - started) / 1000000)) ms" \
  "(threads: $(awk '/^Threads:/ {print $2}' "/proc/$service_pid/status"))"
knows_devices() { api /api/bootstrap 2>/dev/null | grep -q '"switch_1"'; }
wait_for 60 knows_devices || fail "the simulator's configuration did not arrive"
echo "armhf service: configuration received"

# The scenario: a switch change becomes a relay command. The simulator has already given the
# switch a value, so it is moved to False first: True is then a change whatever it was.
command_count() { wc -l <"$work/commands.txt"; }
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t "$values" -m False
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t "$values" -m True
got_command() { grep -qx True "$work/commands.txt"; }
wait_for 30 got_command || fail "no relay command True after the switch changed to True"
echo "armhf service: scenario ran (switch_1 → relay_3)"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
# Waits until the process used no CPU for a whole second (bounded).
settle() {
  local before after
  for _ in $(seq 60); do
    before=$(cpu_ticks); sleep 1; after=$(cpu_ticks)
    [ "$before" = "$after" ] && return 0
  done
  return 0
}
guest_rss_kib() {
  local lo=$((guest_base)) hi=$((guest_end)) inside=0 sum=0 first second
  while read -r first second _; do
    if [[ $first =~ ^([0-9a-f]+)-[0-9a-f]+$ ]]; then
      inside=$(((16#${BASH_REMATCH[1]}) >= lo && (16#${BASH_REMATCH[1]}) < hi))
    elif [[ $first == Rss: ]] && ((inside)); then
      sum=$((sum + second))
    fi
  done <"/proc/$service_pid/smaps"
  echo "$sum"
}
total_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }

settle
idle_guest=$(guest_rss_kib)
idle_total=$(total_rss_kib)

# 10,000 device values, each a change, so each one reaches the scenario.
seq "$events" | awk '{print ($1 % 2) ? "False" : "True"}' >"$work/values.txt"
before_load=$(command_count)
load_start=$SECONDS
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t "$values" -l <"$work/values.txt"
# Done when no further command has come for two seconds.
last=-1
for _ in $(seq 300); do
  now=$(command_count)
  [ "$now" = "$last" ] && break
  last=$now
  sleep 2
done
settle
alive "$service_pid" || fail "the service died under load"
api /api/bootstrap >/dev/null || fail "the service stopped answering after the load"
load_guest=$(guest_rss_kib)
load_total=$(total_rss_kib)
handled=$(($(command_count) - before_load))
echo "armhf service: $events values sent, $handled relay commands in $((SECONDS - load_start)) s under qemu-arm"
((handled > 0)) || fail "no relay command during the load"
echo "armhf service: RSS idle $idle_guest KiB, after $events events $load_guest KiB" \
  "(qemu-arm process with its translator: $idle_total KiB, $load_total KiB)"

kill -TERM "$service_pid"
stopped() { ! alive "$service_pid"; }
wait_for 20 stopped || fail "the service did not stop on SIGTERM"
grep -q "останавливаюсь" "$work/service.log" || fail "no shutdown line in the service log"
echo "armhf service: passed"
