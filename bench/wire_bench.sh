#!/usr/bin/env bash
# Wire-protocol comparison over loopback: orvane beside Redis (SET/GET) and
# PostgreSQL (jsonb rows, synchronous_commit off), 1 KiB documents, 1, 16
# and 64 connections, phases insert, get and query_indexed. Prints one line
# per run:
#   RESULT server=orvane|redis|postgres phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N
# orvane runs with flush_interval_in_ms 100; "orvane_sync" is a second
# server with flush_interval_in_ms 0 (every insert synced before its reply),
# measured for inserts only. With ORVANE_BEFORE set to another orvane
# binary, that one is measured the same way as "orvane_before" and
# "orvane_before_sync", for before/after comparisons in one run.
# A peer that is not installed is skipped with a SKIP line; nothing is
# installed here (make bench installs the peers).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
SECONDS_PER_PHASE="${WIRE_BENCH_SECONDS:-3}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target orvane bench_wire_bench >/dev/null
source bench/lib/procs.sh
bench_init wire_bench
# PostgreSQL runs as a daemon of its own: pg_ctl stops it.
PG_STOP=""
bench_on_exit '[ -z "$PG_STOP" ] || eval "$PG_STOP"'

# Servers run on the first half of the CPUs and clients on the other half,
# the same for every system: where the scheduler puts a client beside its
# server, a request skips two cross-CPU wake-ups (on a virtual machine
# about 40 us each), which swings one-connection figures several-fold from
# run to run. The halves are of the CPUs this script may use.
# WIRE_BENCH_NO_PIN=1 leaves placement to the scheduler.
read -r -a CPUS <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
SERVER_PIN=()
CLIENT_PIN=()
if [ -z "${WIRE_BENCH_NO_PIN:-}" ] && [ "${#CPUS[@]}" -ge 2 ] && command -v taskset >/dev/null; then
  half=$((${#CPUS[@]} / 2))
  server_cpus="$(IFS=,; echo "${CPUS[*]:0:half}")"
  client_cpus="$(IFS=,; echo "${CPUS[*]:half}")"
  SERVER_PIN=(taskset -c "$server_cpus")
  CLIENT_PIN=(taskset -c "$client_cpus")
  echo "# servers on CPUs $server_cpus, clients on CPUs $client_cpus"
fi

# ---- orvane -------------------------------------------------------------------
# run_orvane BINARY LABEL FLUSH_INTERVAL_MS PHASES
run_orvane() {
  local bin="$1" label="$2" interval="$3" phases="$4"
  local dir="$WORK/$label" key port
  mkdir -p "$dir"
  key="$(head -c 32 /dev/urandom | base64 -w0)"
  cat >"$dir/config.yaml" <<EOF
address: "127.0.0.1"
port: 0
max_sessions: 256
base_dir: "$dir"
tls:
  enabled: false
session:
  idle_timeout_ms: 0
buffers:
  memtable: 67108864
  vlog: 4194304
  wal: 4194304
durability:
  enabled: true
  flush_interval_in_ms: $interval
  log_archive:
    enabled: false
    dest_path: "$dir/archive"
    retain_logs_days: 7
file_sizes:
  vlog: 1073741824
  wal: 268435456
index:
  primary:
    pool_size: 16384
  secondary:
    pool_size: 4096
cache:
  enabled: true
  capacity: 100000
logging:
  level: "info"
gc:
  dead_ratio: 50
security:
  admin_default_key: "$key"
EOF
  bench_start_orvane "$dir" "$bin" "${SERVER_PIN[@]}"
  local pid="$BENCH_PID"
  port="$ORVANE_PORT"
  if [ -z "$port" ]; then
    echo "SKIP server=$label: the server did not start (see $dir)"
    bench_stop "$pid"
    return
  fi
  bench_run "${CLIENT_PIN[@]}" "$BUILD_DIR/bench_wire_bench" "$port" "$key" "$SECONDS_PER_PHASE" "$label" "$phases"
  bench_stop "$pid"
}

# ---- redis --------------------------------------------------------------------
run_redis() {
  if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    echo "SKIP server=redis: redis-server not installed (Debian package redis-server)"
    return
  fi
  local port pid
  port="$(free_port)"
  bench_start "${SERVER_PIN[@]}" redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$WORK" --logfile "$WORK/redis.log"
  pid="$BENCH_PID"
  for _ in $(seq 1 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
  local requests=$((SECONDS_PER_PHASE * 40000))
  for conns in 1 16 64; do
    # CSV: "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",
    # "p95_latency_ms","p99_latency_ms","max_latency_ms"
    "${CLIENT_PIN[@]}" redis-benchmark -h 127.0.0.1 -p "$port" -t set,get -d 1024 -r 100000 -c "$conns" \
      -n "$requests" --csv 2>/dev/null | tr -d '"' | awk -F, -v c="$conns" '
        $1 == "SET" || $1 == "GET" {
          phase = ($1 == "SET") ? "insert" : "get"
          printf "RESULT server=redis phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
                 phase, c, $2, $5 * 1000, $7 * 1000
        }'
  done
  bench_stop "$pid"
}

# ---- postgres -----------------------------------------------------------------
run_postgres() {
  local bin
  bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pgbench" ]; then
    echo "SKIP server=postgres: PostgreSQL not installed (Debian package postgresql)"
    return
  fi
  local dir="$WORK/pg" port as=()
  mkdir -p "$dir"
  # PostgreSQL refuses to run as root: use its own system user then.
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      echo "SKIP server=postgres: running as root and no postgres user exists"
      return
    fi
    chown postgres "$WORK" "$dir"
    as=(runuser -u postgres --)
  fi
  port="$(free_port)"
  "${as[@]}" "$bin/initdb" -D "$dir/data" -U postgres -A trust >/dev/null
  # Set before the start: an interrupt during it must stop the server too.
  PG_STOP="${as[*]} $bin/pg_ctl -D $dir/data -m fast stop"
  # The postmaster's backends inherit its CPUs.
  "${SERVER_PIN[@]}" "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/pg.log" -w \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c shared_buffers=256MB" \
    start >/dev/null
  local psql=("${as[@]}" "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -q -v ON_ERROR_STOP=1)
  local pgbench=("${as[@]}" "$bin/pgbench" -h 127.0.0.1 -p "$port" -U postgres -n -M prepared)
  "${psql[@]}" -c "CREATE TABLE docs (id bigserial PRIMARY KEY, doc jsonb NOT NULL);
                   CREATE INDEX docs_cat ON docs ((doc->>'cat'));"
  cat >"$dir/insert.sql" <<'EOF'
\set cat random(0, 99)
INSERT INTO docs (doc) VALUES (jsonb_build_object('cat', 'c' || :cat::int, 'n', :cat::int, 'pad', repeat('x', 1000)));
EOF
  cat >"$dir/get.sql" <<'EOF'
\set id random(1, :maxid)
SELECT doc FROM docs WHERE id = :id::bigint;
EOF
  cat >"$dir/query.sql" <<'EOF'
\set cat random(0, 99)
SELECT doc FROM docs WHERE doc->>'cat' = 'c' || :cat::int LIMIT 10;
EOF
  chmod a+r "$dir"/*.sql
  for conns in 1 16 64; do
    for phase in insert get query_indexed; do
      local script="$dir/$phase.sql" maxid
      [ "$phase" = query_indexed ] && script="$dir/query.sql"
      maxid="$("${psql[@]}" -At -c 'SELECT coalesce(max(id), 1) FROM docs')"
      rm -f "$dir"/log.*
      (cd "$dir" && "${CLIENT_PIN[@]}" "${pgbench[@]}" -c "$conns" -j "$conns" -T "$SECONDS_PER_PHASE" \
        -D maxid="$maxid" -f "$script" -l --log-prefix="$dir/log" >"$dir/pgbench.out" 2>&1)
      # Per-transaction log lines: client, transaction, latency in us, ...
      cat "$dir"/log.* | awk '{print $3}' | sort -n | awk -v c="$conns" -v p="$phase" \
        -v s="$SECONDS_PER_PHASE" '
          { v[NR] = $1 }
          END {
            if (NR == 0) { print "SKIP server=postgres phase=" p ": no transactions"; exit }
            i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
            i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
            printf "RESULT server=postgres phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
                   p, c, NR / s, v[i50], v[i99]
          }'
    done
  done
  eval "$PG_STOP" >/dev/null 2>&1 || true
  PG_STOP=""
}

ALL_PHASES="insert,get,query_indexed"
run_orvane "$PWD/$BUILD_DIR/orvane" orvane 100 "$ALL_PHASES"
run_orvane "$PWD/$BUILD_DIR/orvane" orvane_sync 0 insert
if [ -n "${ORVANE_BEFORE:-}" ]; then
  run_orvane "$(realpath "$ORVANE_BEFORE")" orvane_before 100 "$ALL_PHASES"
  run_orvane "$(realpath "$ORVANE_BEFORE")" orvane_before_sync 0 insert
fi
run_redis
run_postgres
