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
SECONDS_PER_PHASE="${WB_BENCH_SECONDS:-5}"
CONNS=16
source bench/lib/wb_system.sh
wb_bench_setup wb_bench "${1:-}" bench_wire_bench bench_wb_seed
start_wb_system

# ---- direct wire query (also fills the store the workbench then queries) ---------
bench_run "$BIN/bench_wire_bench" "$DB_PORT" "$KEY" "$SECONDS_PER_PHASE" direct query_indexed "$CONNS" \
  >"$WORK/direct.out"
DIRECT="$(cat "$WORK/direct.out")"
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
    bench_run wrk -t4 -c"$CONNS" -d"${SECONDS_PER_PHASE}s" --latency -s "$script" "$url" >"$WORK/wrk.out"
  else
    bench_run wrk -t4 -c"$CONNS" -d"${SECONDS_PER_PHASE}s" --latency "$url" >"$WORK/wrk.out"
  fi
  out="$(cat "$WORK/wrk.out")"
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
bench_run "$BIN/bench_wb_seed" "$DB_PORT" "$KEY" "$WB2/data" "$BIN/orvane" 10 \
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
