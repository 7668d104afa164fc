#!/usr/bin/env bash
# Replication over loopback: a command node shipping to its query node.
# Phases (see bench/repl_bench.cc): lag from an insert on the command node to
# its visibility on the query node (p50/p99 in microseconds), replicated
# throughput with 1 and 16 writing connections, and a full-load run
# (REPL_BENCH_FULL_SECONDS, default 10 s, with REPL_BENCH_FULL_CONNS writers,
# default 4) that reports the lag beside the write rate. Prints one line per
# phase:
#   RESULT phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N [lag_p50_us=N ...]
# Both nodes sync their write-ahead logs every REPL_BENCH_FLUSH_MS (default
# 100; 0 syncs every write before it is answered).
# The replication interval is REPL_BENCH_INTERVAL_MS (default 100 ms): a
# closed replication-log file is delivered at once, an idle one after the
# interval, so the lag of a lone write is about the interval.
# Then, on a fresh pair of nodes for each replication interval, 100 and 0 ms
# (0: shipped as soon as the previous delivery is answered), the mixed phase:
# REPL_BENCH_MIXED_CONNS writers (default 4) inserting, updating and deleting
# for REPL_BENCH_MIXED_SECONDS (default 20) against a 1 MiB memtable, every
# write synced on both nodes (phase=mixed_i100, phase=mixed_i0).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
SECONDS_PER_PHASE="${REPL_BENCH_SECONDS:-3}"
LAG_PROBES="${REPL_BENCH_PROBES:-50}"
INTERVAL_MS="${REPL_BENCH_INTERVAL_MS:-100}"
FULL_SECONDS="${REPL_BENCH_FULL_SECONDS:-10}"
FULL_CONNS="${REPL_BENCH_FULL_CONNS:-4}"
FLUSH_MS="${REPL_BENCH_FLUSH_MS:-100}"
MIXED_SECONDS="${REPL_BENCH_MIXED_SECONDS:-20}"
MIXED_CONNS="${REPL_BENCH_MIXED_CONNS:-4}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target orvane bench_repl_bench >/dev/null
source bench/lib/procs.sh
bench_init repl_bench

KEY="$(head -c 32 /dev/urandom | base64 -w0)"

# Writes the configuration of a node in $1 listening on port $2 (0: any),
# with a memtable of $3 bytes (default 64 MiB) and a log synced every $4 ms
# (default $FLUSH_MS); further lines come from standard input.
write_config() {
  local dir="$1" port="$2" memtable="${3:-67108864}" flush_ms="${4:-$FLUSH_MS}"
  mkdir -p "$dir"
  {
    cat <<EOF
address: "127.0.0.1"
port: $port
max_sessions: 64
base_dir: "$dir"
tls:
  enabled: false
session:
  idle_timeout_ms: 0
buffers:
  memtable: $memtable
  vlog: 4194304
  wal: 4194304
durability:
  enabled: true
  flush_interval_in_ms: $flush_ms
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
logging:
  level: "info"
gc:
  dead_ratio: 50
security:
  admin_default_key: "$KEY"
EOF
    cat
  } >"$dir/config.yaml"
}

# Starts the node configured in $1 (its role $2 for the SKIP line); its id
# joins PAIR_PIDS, its port in ORVANE_PORT; false when it did not start.
start_node() {
  bench_start_orvane "$1" "$PWD/$BUILD_DIR/orvane"
  PAIR_PIDS+=("$BENCH_PID")
  if [ -z "$ORVANE_PORT" ]; then
    echo "SKIP repl: the $2 node did not start (see $1)"
    return 1
  fi
}

# Starts a query node and its command node under $1 with replication
# interval $2 ms; further arguments go to write_config. Their ports in
# QUERY_PORT and COMMAND_PORT, their ids in PAIR_PIDS; false when one did
# not start.
start_pair() {
  local dir="$1" interval="$2"
  shift 2
  PAIR_PIDS=()
  write_config "$dir/query" 0 "$@" <<EOF
service_type: "query"
EOF
  start_node "$dir/query" query || return 1
  QUERY_PORT="$ORVANE_PORT"
  write_config "$dir/command" 0 "$@" <<EOF
service_type: "command"
replica:
  enabled: true
  sync_interval_ms: $interval
  address: "127.0.0.1"
  port: $QUERY_PORT
EOF
  start_node "$dir/command" command || return 1
  COMMAND_PORT="$ORVANE_PORT"
}

start_pair "$WORK" "$INTERVAL_MS" || exit 0
bench_run "$BUILD_DIR/bench_repl_bench" "$COMMAND_PORT" "$QUERY_PORT" "$KEY" "$SECONDS_PER_PHASE" \
  "$LAG_PROBES" "$FULL_SECONDS" "$FULL_CONNS"

# The mixed phase, on fresh nodes so that the phases before leave nothing
# behind, and only one pair running at a time.
for interval in 100 0; do
  bench_stop "${PAIR_PIDS[@]}"
  start_pair "$WORK/mixed$interval" "$interval" 1048576 0 || exit 0
  bench_run "$BUILD_DIR/bench_repl_bench" mixed "$COMMAND_PORT" "$QUERY_PORT" "$KEY" \
    "$MIXED_SECONDS" "$MIXED_CONNS" "i$interval"
done
