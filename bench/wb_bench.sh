#!/usr/bin/env bash
# The workbench's HTTP path beside the database's own wire protocol, over
# loopback with 16 connections:
#   - GET /api/health through the workbench (wrk);
#   - an indexed equality query with limit 10 on 1 KiB documents, through
#     POST /api/query of the workbench (wrk) and directly over the wire
#     (bench_wire_bench, phase query_indexed, on the same server and store);
#   - the workbench's start-up with 10 deployed services that are down: the
#     time from exec until it listens, which includes starting every service
#     and waiting for its port.
# Prints
#   RESULT target=workbench|direct phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N
#   RESULT phase=startup_10_services ms=N
# and the ratio of the two query figures. wrk comes from
# `scripts/install-deps.sh --bench`; without it the HTTP phases are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
SECONDS_PER_PHASE="${WB_BENCH_SECONDS:-5}"
CONNS=16
WORK="$(mktemp -d /tmp/wb_bench.XXXXXX)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$BUILD_DIR" --target orvane workbench bench_wire_bench bench_wb_seed \
  >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log" >&2
  rm -rf "$WORK"
  exit 1
fi
BIN="$(cd "$BUILD_DIR" && pwd)"

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # Services the workbench started run in their own directories.
  for f in $(find "$WORK" -name pid -type f 2>/dev/null); do
    kill "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.5
  [ -n "${WB_BENCH_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local i
  for i in $(seq 1 600); do
    port_open "$1" && return 0
    sleep 0.05
  done
  echo "wb_bench: nothing listens on port $1" >&2
  exit 1
}
now_ms() { date +%s%3N; }

KEY="$(head -c 32 /dev/urandom | base64 -w0)"
ENC_KEY="$(printf '%s' "$KEY" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')"

# ---- system database ---------------------------------------------------------
DB="$WORK/systemdb"
DB_PORT="$(free_port)"
mkdir -p "$DB"
sed -e "s#@BASE_DIR@#$DB#g" -e "s#@ADMIN_KEY@#$KEY#g" -e "s#^port: .*#port: $DB_PORT#" \
  scripts/default-config.yaml >"$DB/config.yaml"
(cd "$DB" && exec "$BIN/orvane" >"$DB/stdout.log" 2>"$DB/stderr.log") &
PIDS+=($!)
wait_port "$DB_PORT"

# ---- workbench -----------------------------------------------------------------
start_workbench() {  # DIR PORT
  local dir="$1" port="$2"
  mkdir -p "$dir/data"
  cat >"$dir/config.yaml" <<EOF
data_dir: $dir/data
orvane_bin: $BIN/orvane
listen_port: $port
system_db:
  port: $DB_PORT
EOF
  (cd "$dir" && exec "$BIN/workbench" >/dev/null 2>"$dir/stderr.log") &
  PIDS+=($!)
}
WB="$WORK/workbench"
WB_PORT="$(free_port)"
start_workbench "$WB" "$WB_PORT"
wait_port "$WB_PORT"
REPLY="$(printf 'uid=admin&key=%s' "$ENC_KEY" |
  curl -s -X POST --data-binary @- "http://127.0.0.1:$WB_PORT/api/system-db/connect")"
case "$REPLY" in
  *'"success":true'*) ;;
  *) echo "wb_bench: connect failed: $REPLY" >&2; exit 1 ;;
esac

# ---- direct wire query (also fills the store the workbench then queries) ---------
DIRECT="$("$BIN/bench_wire_bench" "$DB_PORT" "$KEY" "$SECONDS_PER_PHASE" direct query_indexed "$CONNS")"
DIRECT_LINE="$(printf '%s\n' "$DIRECT" | grep '^RESULT' | tail -n1)"
echo "$DIRECT_LINE" | sed -e 's/server=direct/target=direct/' -e 's/phase=query_indexed/phase=query/'
DIRECT_OPS="$(printf '%s\n' "$DIRECT_LINE" | sed -n 's/.*ops_per_s=\([0-9]*\).*/\1/p')"

# ---- HTTP phases through the workbench ---------------------------------------------
# wrk's latency figure ("1.23ms", "850.00us", "1.02s") in microseconds.
to_us() {
  /usr/bin/python3 -c '
import sys, re
m = re.match(r"([0-9.]+)(us|ms|s)$", sys.argv[1])
f = {"us": 1, "ms": 1e3, "s": 1e6}
print(int(float(m.group(1)) * f[m.group(2)]) if m else 0)' "$1"
}
run_wrk() {  # PHASE URL [LUA]
  local phase="$1" url="$2" script="${3:-}" out rps p50 p99
  if [ -n "$script" ]; then
    out="$(wrk -t4 -c"$CONNS" -d"${SECONDS_PER_PHASE}s" --latency -s "$script" "$url")"
  else
    out="$(wrk -t4 -c"$CONNS" -d"${SECONDS_PER_PHASE}s" --latency "$url")"
  fi
  if printf '%s\n' "$out" | grep -q 'Non-2xx'; then
    echo "wb_bench: $phase answered errors" >&2
    printf '%s\n' "$out" >&2
  fi
  rps="$(printf '%s\n' "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')"
  p50="$(to_us "$(printf '%s\n' "$out" | awk '$1=="50%"{print $2}')")"
  p99="$(to_us "$(printf '%s\n' "$out" | awk '$1=="99%"{print $2}')")"
  printf 'RESULT target=workbench phase=%s conns=%d ops_per_s=%.0f p50_us=%s p99_us=%s\n' \
    "$phase" "$CONNS" "$rps" "$p50" "$p99"
  LAST_OPS="$(printf '%.0f' "$rps")"
}

if command -v wrk >/dev/null; then
  run_wrk health "http://127.0.0.1:$WB_PORT/api/health"
  # The same query as the direct phase: equality on the indexed "cat" of
  # the store bench16, a random one of its 100 values, limit 10.
  cat >"$WORK/query.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
math.randomseed(1234)
request = function()
  local body = "service=systemdb&query=" ..
    "bench16.filter(cat%20%3D%20%22c" .. math.random(0, 99) .. "%22).limit(10)"
  return wrk.format(nil, nil, nil, body)
end
EOF
  run_wrk query "http://127.0.0.1:$WB_PORT/api/query" "$WORK/query.lua"
  if [ -n "$DIRECT_OPS" ] && [ "$DIRECT_OPS" -gt 0 ]; then
    /usr/bin/python3 -c "print('RATIO query workbench/direct = %.2f' % ($LAST_OPS / $DIRECT_OPS))"
  fi
else
  echo "SKIP wb_bench http phases: wrk not installed (scripts/install-deps.sh --bench)"
fi

# ---- start-up with 10 deployed services ----------------------------------------------
WB2="$WORK/startup"
mkdir -p "$WB2/data"
"$BIN/bench_wb_seed" "$DB_PORT" "$KEY" "$WB2/data" "$BIN/orvane" 10 \
  "$(( (RANDOM % 200) * 50 + 30000 ))" 2>"$WORK/seed.log"
WB2_PORT="$(free_port)"
T0="$(now_ms)"
start_workbench "$WB2" "$WB2_PORT"
for i in $(seq 1 1200); do
  grep -q 'Listening on :' "$WB2/stderr.log" 2>/dev/null && break
  sleep 0.01
done
T1="$(now_ms)"
STARTED="$(grep -c "spawning '" "$WB2/stderr.log" || true)"
echo "RESULT phase=startup_10_services ms=$((T1 - T0)) started=$STARTED"
