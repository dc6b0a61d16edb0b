#!/usr/bin/env bash
# Runs the whole benchmark: the router (zentraild), mosquitto and nats-server, each started
# on 127.0.0.1 with the same ECDSA P-256 certificate and TLS 1.3, pinned to their own cores,
# driven by zt-load on the other cores through every shape, then stopped. Writes
# bench/results/latest.jsonl (one JSON line per run) and bench/results/latest.md (the table).
#
#   bash bench/run.sh                 # everything, about 15 minutes
#   QUICK=1 bash bench/run.sh         # one short pass of each shape, about 3.5 minutes
#   SERVERS="zt nats" bash bench/run.sh
#
# The router also runs the UDP shapes ("zt-udp" in the results, "ours-udp" in the tables):
# its receivers take the encrypted UDP streaming path, its senders publish over TLS.
#
# Environment: SERVER_CPUS (default 0-3), LOAD_CPUS (default 4-7), LOAD_THREADS (default 4),
# BUILD_DIR (default build), OUT_DIR (default bench/results).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

SERVERS=${SERVERS:-"zt mosquitto nats"}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
LOAD_THREADS=${LOAD_THREADS:-4}
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-bench/results}
QUICK=${QUICK:-0}
SERVER_THREADS=$(taskset -c "$SERVER_CPUS" nproc)

if [ "$QUICK" = 1 ]; then
  RUN_S=1; STEP_S=1; FANOUTS="1 100"; PAYLOADS="200"; MAX_STEPS=4; UDP_FANOUTS="100"; VOICE_S=10
else
  RUN_S=2; STEP_S=2; FANOUTS="1 10 100 500"; PAYLOADS="64 200 1200"; MAX_STEPS=9; UDP_FANOUTS="1 10 100 500"; VOICE_S=60
fi
# Talk-groups at voice rate: 100 streams of 2 senders and 20 receivers (2,200 links), each
# sender at 50 packets/s, 200-byte packets, open loop.
VOICE_SHAPE="groups-100x22"
VOICE_ARGS="--streams 100 --senders 2 --receivers 20 --payload 200 --rate 50"
UDP_PAYLOAD=200
STEP_PAYLOAD=200
IDLE_CLIENTS=1000

log() { printf 'bench: %s\n' "$*" >&2; }

# --- build -------------------------------------------------------------------------------
prefix=$(bash scripts/setup-deps.sh | tail -n 1)
openssl="$prefix/bin/openssl"
cmake -S . -B "$BUILD_DIR" -DZT_OPENSSL_ROOT="$prefix" >/dev/null
cmake --build "$BUILD_DIR" -j4 --target zentraild zt-load fanout_bench >/dev/null
zentraild="$BUILD_DIR/src/app/zentraild"
ztload="$BUILD_DIR/tools/zt-load"
fanout_bench="$BUILD_DIR/bench/fanout_bench"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zt-bench.XXXXXX)
chmod 755 "$work"  # mosquitto reads its certificate after dropping to its own user
server_pid=
zt_udp_port=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

mkdir -p "$OUT_DIR"
results="$OUT_DIR/latest.jsonl"
: >"$results"

# One certificate for all three servers.
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$work/server.key" -out "$work/server.pem" -days 30 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1
chmod 644 "$work/server.key"  # mosquitto drops to its own user before reading it

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("",0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  local port=$1
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_server() {
  local name=$1 port=$2
  case "$name" in
    zt)
      zt_udp_port=$(free_udp_port)
      cat >"$work/zt.json" <<JSON
{
  "id": "bench-router",
  "interfaceName": "lo",
  "listenPort": $port,
  "ioPools": $SERVER_THREADS,
  "certificate": {"certificate": "@file://$work/server.pem", "key": "@file://$work/server.key"},
  "tls": {"verifyPeers": false},
  "udpStreaming": {"enabled": true, "cryptoType": 1, "listenPort": $zt_udp_port,
                   "ipv4": {"external": {"address": "127.0.0.1"}}},
  "limits": {"denyNewConnectionCpuThreshold": 101, "warnAtCpuThreshold": 101, "maxInboundBacklog": 4096,
             "lowPriorityQueueThreshold": 1000000, "normalPriorityQueueThreshold": 1000000},
  "watchdog": {"abortOnHang": false}
}
JSON
      OMBREL_LOG_USE_COLORS=N taskset -c "$SERVER_CPUS" "$zentraild" -cfg:"$work/zt.json" -nosyslog -loglevel:2 \
        >"$work/zt.log" 2>&1 &
      ;;
    mosquitto)
      cat >"$work/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous true
persistence false
max_connections -1
set_tcp_nodelay true
log_dest stderr
log_type error
log_type warning
listener $port 127.0.0.1
certfile $work/server.pem
keyfile $work/server.key
tls_version tlsv1.3
CONF
      taskset -c "$SERVER_CPUS" mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
      ;;
    nats)
      cat >"$work/nats.conf" <<CONF
listen: 127.0.0.1:$port
max_connections: 100000
write_deadline: "10s"
tls {
  cert_file: "$work/server.pem"
  key_file: "$work/server.key"
  timeout: 5
}
CONF
      GOMAXPROCS=$SERVER_THREADS taskset -c "$SERVER_CPUS" nats-server -c "$work/nats.conf" >"$work/nats.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  if ! wait_for_port "$port"; then
    log "$name did not start; its output:"; cat "$work/$name.log" >&2 || true
    return 1
  fi
  sleep 0.5
}

protocol_of() { case "$1" in zt|zt-udp) echo zt ;; mosquitto) echo mqtt5 ;; nats) echo nats ;; esac; }
extra_args_of() { case "$1" in zt-udp) echo --udp ;; esac; }

# load NAME PORT LABEL ARGS... : one zt-load run, its JSON line kept with the server's name.
# Prints the line; a failed run still records its error.
load() {
  local name=$1 port=$2 label=$3; shift 3
  local line
  # shellcheck disable=SC2046
  line=$(taskset -c "$LOAD_CPUS" "$ztload" --protocol "$(protocol_of "$name")" $(extra_args_of "$name") --port "$port" \
           --threads "$LOAD_THREADS" --server-pid "$server_pid" --label "$label" "$@" 2>&1 | tail -n 1) || true
  line=$(printf '%s' "$line" | jq -c --arg s "$name" '. + {server: $s}' 2>/dev/null ||
         jq -cn --arg s "$name" --arg l "$label" --arg e "$line" '{server: $s, label: $l, error: $e}')
  printf '%s\n' "$line" >>"$results"
  printf '%s\n' "$line"
}

summary() {
  jq -r '"\(.server) \(.label): " + (if .error then "ERROR \(.error)"
    elif .mode == "idle" then "\(.bytesPerIdleClient) bytes per idle client"
    else "\(.deliveredPerSec|floor)/s loss \(.lossPct)% p99 \(.latencyUs.p99)us" end)'
}

# profile_zt PORT OUT SECONDS LINKS ZT-LOAD-ARGS...: perf of the router under one shape.
# The samples start once the router holds LINKS established links and the clients had a
# second to join their streams, and last SECONDS.
profile_zt() {
  local port=$1 out=$2 seconds=$3 links=$4; shift 4
  log "profiling zentraild under $*"
  taskset -c "$LOAD_CPUS" "$ztload" --protocol zt "$@" --port "$port" --threads "$LOAD_THREADS" \
    --duration "$((seconds + 3))" >/dev/null 2>&1 &
  local load_pid=$!
  for _ in $(seq 1 600); do
    if [ "$(ss -Htn state established "sport = :$port" | wc -l)" -ge "$links" ]; then break; fi
    sleep 0.1
  done
  sleep 1
  perf record -e cpu-clock -F 999 -g -o "$work/perf.data" -p "$server_pid" -- sleep "$seconds" >/dev/null 2>&1 || true
  wait "$load_pid" || true
  {
    echo "by thread:"
    perf report -i "$work/perf.data" --no-children --sort comm -g none --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -n 12
    echo "by symbol:"
    perf report -i "$work/perf.data" --no-children --sort symbol -g none --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -n 30
    echo "ztMainQ by symbol:"
    perf report -i "$work/perf.data" --no-children --comms ztMainQ --sort symbol -g none --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | head -n 15
  } >"$out" || true
}

run_server() {
  local name=$1 port udp_ok=0
  port=$(free_port)
  log "starting $name on 127.0.0.1:$port (cpus $SERVER_CPUS)"
  start_server "$name" "$port"

  load "$name" "$port" "idle" --idle "$IDLE_CLIENTS" | summary >&2 || true

  # shellcheck disable=SC2086
  load "$name" "$port" "$VOICE_SHAPE/200/voice" $VOICE_ARGS --duration "$VOICE_S" | summary >&2

  local shapes=()
  for s in $FANOUTS; do shapes+=("fanout-$s:--streams 1 --receivers $s"); done
  shapes+=("groups-100x5:--streams 100 --receivers 5")

  local shape label args payload
  for entry in "${shapes[@]}"; do
    shape=${entry%%:*}; args=${entry#*:}
    for payload in $PAYLOADS; do
      # shellcheck disable=SC2086
      load "$name" "$port" "$shape/$payload/closed" $args --payload "$payload" --duration "$RUN_S" --window 16 | summary >&2
      # shellcheck disable=SC2086
      load "$name" "$port" "$shape/$payload/open-50" $args --payload "$payload" --duration "$RUN_S" --rate 50 | summary >&2
    done
    # Open loop stepped up from 50 packets/s per sender until packets are lost.
    local rate=50 step line
    for step in $(seq 1 "$MAX_STEPS"); do
      # shellcheck disable=SC2086
      line=$(load "$name" "$port" "$shape/$STEP_PAYLOAD/step-$rate" $args --payload "$STEP_PAYLOAD" \
               --duration "$STEP_S" --rate "$rate")
      printf '%s\n' "$line" | summary >&2
      # Stop at the first loss, or once fewer than 90 % of the offered copies arrive per
      # second (a broker that queues falls behind without losing anything).
      if [ "$(printf '%s' "$line" | jq -r 'if .error then "stop" elif .lost > 0 or .corrupt > 0 then "stop"
             elif .deliveredPerSec < 0.9 * .rate * .streams * .senders * (.senders + .receivers - 1) then "stop"
             else "go" end')" = stop ]; then
        break
      fi
      rate=$((rate * 2))
    done
  done

  if [ "$name" = zt ]; then
    # The same router, its receivers on the encrypted UDP streaming path.
    if ss -Huln "sport = :$zt_udp_port" | grep -q .; then
      udp_ok=1
      local udp_shapes=()
      for s in $UDP_FANOUTS; do udp_shapes+=("fanout-$s:--streams 1 --receivers $s"); done
      udp_shapes+=("groups-100x5:--streams 100 --receivers 5")
      for entry in "${udp_shapes[@]}"; do
        shape=${entry%%:*}; args=${entry#*:}
        # shellcheck disable=SC2086
        load zt-udp "$port" "$shape/$UDP_PAYLOAD/closed" $args --payload "$UDP_PAYLOAD" --duration "$RUN_S" --window 16 |
          summary >&2
        # shellcheck disable=SC2086
        load zt-udp "$port" "$shape/$UDP_PAYLOAD/open-50" $args --payload "$UDP_PAYLOAD" --duration "$RUN_S" --rate 50 |
          summary >&2
      done
    else
      log "zentraild did not open its UDP streaming socket; no UDP shapes"
    fi
  fi

  # Software clock samples: virtual machines often have no hardware counters.
  if [ "$name" = zt ] && perf record -e cpu-clock -o "$work/perf.probe" -- true >/dev/null 2>&1; then
    # Where the router's time goes at saturation: a profile of the heaviest fan-out shape,
    # over TLS and with the receivers on the UDP streaming path.
    local fanout100="--streams 1 --receivers 100 --payload 200 --window 16"
    # shellcheck disable=SC2086
    profile_zt "$port" "$OUT_DIR/perf-zentraild.txt" "$RUN_S" 101 $fanout100
    # shellcheck disable=SC2086
    if [ "$udp_ok" = 1 ]; then profile_zt "$port" "$OUT_DIR/perf-zentraild-udp.txt" "$RUN_S" 101 $fanout100 --udp; fi
    # shellcheck disable=SC2086
    profile_zt "$port" "$OUT_DIR/perf-zentraild-voice.txt" 5 2200 $VOICE_ARGS
  fi
  if [ "$name" = zt ]; then
    # The router drops stream data in two places: at a link whose output passed its bound
    # (logged) and at a full main queue (silent); the count tells them apart.
    echo "zt: $(grep -c 'dropping stream data' "$work/zt.log" || true) link-output drop warnings" >"$OUT_DIR/server-notes.txt"
  fi
  if grep -qE 'F/|abort' "$work/$name.log" 2>/dev/null; then
    log "$name logged fatal lines:"; grep -E 'F/|abort' "$work/$name.log" | head -n 5 >&2
  fi
  stop_server
}

# What the machine's scheduler alone adds to latency, for reading the latency tails.
python3 bench/latency_floor.py "${SERVER_CPUS%%[-,]*}" "${LOAD_CPUS%%[-,]*}" >"$OUT_DIR/latency-floor.txt" || true
log "machine latency floor: $(cat "$OUT_DIR/latency-floor.txt")"

for server in $SERVERS; do run_server "$server"; done

# The fan-out micro-benchmark: cost per packet and per destination without sockets.
if [ -x "$fanout_bench" ]; then
  taskset -c "$LOAD_CPUS" "$fanout_bench" --benchmark_format=json --benchmark_min_time=0.2 \
    >"$OUT_DIR/fanout-bench.json" 2>/dev/null || true
fi

python3 bench/make_table.py "$results" "$OUT_DIR/fanout-bench.json" "$OUT_DIR/perf-zentraild.txt" \
  "$OUT_DIR/latency-floor.txt" "$OUT_DIR/perf-zentraild-udp.txt" "$OUT_DIR/perf-zentraild-voice.txt" >"$OUT_DIR/latest.md"
log "wrote $OUT_DIR/latest.md"
