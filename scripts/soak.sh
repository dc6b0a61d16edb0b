#!/usr/bin/env bash
# Churn and soak: starts zentraild on 127.0.0.1 (a free port, a certificate made here),
# runs zt-soak against it for the given seconds (waves of churn clients beside a stream
# with 50 non-reading and 5 reading receivers, the daemon's memory and descriptors sampled
# every 10 s), then sends SIGTERM and checks that the daemon exits with status 0 within
# STOP_LIMIT seconds. Exit status 0 when every check holds.
#
#   bash scripts/soak.sh            # 600 s of churn (plus set-up and drain)
#   bash scripts/soak.sh 60
#
# Writes $OUT_DIR/soak-latest.json (zt-soak's result with every sample, and the daemon's
# exit) and soak-latest-warnings.txt (the daemon's warning and error lines, counted by
# shape); on failure also the daemon's whole log as soak-latest-zentraild.log.gz.
# Environment: BUILD_DIR (build), OUT_DIR (bench/results), ZT_OPENSSL_ROOT (for the
# openssl command; default /var/cache/rirozavur/openssl-3.5.7), STOP_LIMIT (10),
# MEMORY_TOLERANCE_PCT (5), STALLERS (20 clients that stall their handshake from the start;
# the daemon must drop them within 45 s), SOAK_ARGS (further zt-soak options).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

DURATION=${1:-600}
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-bench/results}
ZT_OPENSSL_ROOT=${ZT_OPENSSL_ROOT:-/var/cache/rirozavur/openssl-3.5.7}
STOP_LIMIT=${STOP_LIMIT:-10}
MEMORY_TOLERANCE_PCT=${MEMORY_TOLERANCE_PCT:-5}
STALLERS=${STALLERS:-20}
SOAK_ARGS=${SOAK_ARGS:-}

log() { printf 'soak: %s\n' "$*" >&2; }

openssl="$ZT_OPENSSL_ROOT/bin/openssl"
[ -x "$openssl" ] || openssl=$(command -v openssl)
cmake --build "$BUILD_DIR" -j3 --target zentraild zt-soak >/dev/null
zentraild="$BUILD_DIR/src/app/zentraild"
ztsoak="$BUILD_DIR/tools/zt-soak"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zt-soak.XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$work/server.key" -out "$work/server.pem" -days 2 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat >"$work/zt.json" <<JSON
{
  "id": "soak-router",
  "interfaceName": "lo",
  "listenPort": $port,
  "certificate": {"certificate": "@file://$work/server.pem", "key": "@file://$work/server.key"},
  "tls": {"verifyPeers": false},
  "limits": {"denyNewConnectionCpuThreshold": 101, "warnAtCpuThreshold": 101, "maxInboundBacklog": 4096,
             "lowPriorityQueueThreshold": 1000000, "normalPriorityQueueThreshold": 1000000},
  "watchdog": {"abortOnHang": true}
}
JSON
# The churn is admitted whatever the load of the machine (the CPU threshold is off); the
# watchdog stays armed, so a hung main queue ends the run with a crash, not a quiet pass.
OMBREL_LOG_USE_COLORS=N "$zentraild" -cfg:"$work/zt.json" -nosyslog >"$work/zentraild.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 100); do
  grep -q "reached non-interactive running state" "$work/zentraild.log" && break
  kill -0 "$daemon_pid" 2>/dev/null || { log "zentraild did not start"; tail -n 40 "$work/zentraild.log" >&2; exit 1; }
  sleep 0.1
done
log "zentraild $daemon_pid on 127.0.0.1:$port; churn for $DURATION s"

mkdir -p "$OUT_DIR"
soak_status=0
# shellcheck disable=SC2086
"$ztsoak" --port "$port" --server-pid "$daemon_pid" --duration "$DURATION" \
  --memory-tolerance-pct "$MEMORY_TOLERANCE_PCT" --stallers "$STALLERS" $SOAK_ARGS >"$work/result.json" 2>"$work/samples.jsonl" || soak_status=$?

stop_started=$(date +%s.%N)
kill -TERM "$daemon_pid"
exit_status=
for _ in $(seq 1 $((STOP_LIMIT * 10))); do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    wait "$daemon_pid" && exit_status=0 || exit_status=$?
    break
  fi
  sleep 0.1
done
stop_s=$(python3 -c "import time; print(round(time.time() - $stop_started, 2))")
if [ -z "$exit_status" ]; then
  log "zentraild still ran $STOP_LIMIT s after SIGTERM"
  kill -KILL "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
fi
daemon_pid=

python3 - "$work/result.json" "$OUT_DIR/soak-latest.json" "${exit_status:-none}" "$stop_s" \
  "$(grep -c 'reached the bound' "$work/zentraild.log" || true)" <<'PY'
import json, sys
src, dst, status, stop_s, bound_warnings = sys.argv[1:]
try:
    result = json.loads(open(src).read().strip().splitlines()[-1])
except Exception:
    result = {"ok": False, "error": "zt-soak printed no result"}
result["daemonExitStatus"] = None if status == "none" else int(status)
result["daemonStopSeconds"] = float(stop_s)
result["daemonOutputBoundWarnings"] = int(bound_warnings or 0)
json.dump(result, open(dst, "w"), indent=1)
checks = result.get("checks", {})
for name, value in checks.items():
    print(f"soak: {'ok  ' if value else 'FAIL'} {name}", file=sys.stderr)
print(f"soak: daemon exit status {result['daemonExitStatus']} after {stop_s} s", file=sys.stderr)
if "error" in result:
    print(f"soak: error {result['error']}", file=sys.stderr)
PY
# Addresses, link ids and byte counts vary; the shapes of the lines are what to read.
{ grep -E '\] [WEF]/' "$work/zentraild.log" || true; } |
  sed -E 's/^.*\] ([WEF]\/)/\1/; s/\{0x[0-9a-f]+\}/{link}/g; s/0x[0-9a-f]+/0x../g; s/[0-9]+/N/g' |
  sort | uniq -c | sort -rn >"$OUT_DIR/soak-latest-warnings.txt"

if [ "$soak_status" != 0 ] || [ "${exit_status:-none}" != 0 ]; then
  log "FAILED (zt-soak $soak_status, zentraild exit ${exit_status:-none})"
  gzip -c "$work/zentraild.log" >"$OUT_DIR/soak-latest-zentraild.log.gz"
  tail -n 40 "$work/samples.jsonl" >&2 || true
  exit 1
fi
log "passed"
