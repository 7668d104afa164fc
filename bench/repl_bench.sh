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
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
SECONDS_PER_PHASE="${REPL_BENCH_SECONDS:-3}"
LAG_PROBES="${REPL_BENCH_PROBES:-50}"
INTERVAL_MS="${REPL_BENCH_INTERVAL_MS:-100}"
FULL_SECONDS="${REPL_BENCH_FULL_SECONDS:-10}"
FULL_CONNS="${REPL_BENCH_FULL_CONNS:-4}"
FLUSH_MS="${REPL_BENCH_FLUSH_MS:-100}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target orvane bench_repl_bench >/dev/null
source bench/lib/procs.sh
bench_init repl_bench

KEY="$(head -c 32 /dev/urandom | base64 -w0)"

# Writes the configuration of a node in $1 listening on port $2 (0: any);
# further lines come from standard input.
write_config() {
  local dir="$1" port="$2"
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
  memtable: 67108864
  vlog: 4194304
  wal: 4194304
durability:
  enabled: true
  flush_interval_in_ms: $FLUSH_MS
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

write_config "$WORK/query" 0 <<EOF
service_type: "query"
EOF
bench_start_orvane "$WORK/query" "$PWD/$BUILD_DIR/orvane"
QUERY_PORT="$ORVANE_PORT"
if [ -z "$QUERY_PORT" ]; then
  echo "SKIP repl: the query node did not start (see $WORK/query)"
  exit 0
fi

write_config "$WORK/command" 0 <<EOF
service_type: "command"
replica:
  enabled: true
  sync_interval_ms: $INTERVAL_MS
  address: "127.0.0.1"
  port: $QUERY_PORT
EOF
bench_start_orvane "$WORK/command" "$PWD/$BUILD_DIR/orvane"
COMMAND_PORT="$ORVANE_PORT"
if [ -z "$COMMAND_PORT" ]; then
  echo "SKIP repl: the command node did not start (see $WORK/command)"
  exit 0
fi

bench_run "$BUILD_DIR/bench_repl_bench" "$COMMAND_PORT" "$QUERY_PORT" "$KEY" "$SECONDS_PER_PHASE" \
  "$LAG_PROBES" "$FULL_SECONDS" "$FULL_CONNS"
