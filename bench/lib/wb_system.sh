# Sourced by the workbench benchmarks (bench/wb_*.sh) from the project's
# root: builds the release programs, runs a system database and a workbench
# connected to it on free loopback ports, and cleans up at exit.
#
#   wb_bench_setup NAME [BUILD_DIR] [EXTRA TARGETS...]
#       BUILD_DIR, WORK (scratch folder), BIN; a trap that stops what was
#       started (and the services and apps the workbench started) and
#       removes WORK unless WB_BENCH_KEEP is set.
#   start_system_db            KEY, ENC_KEY, DB, DB_PORT
#   start_workbench DIR PORT   a workbench on the system database
#   wb_connect PORT            connects that workbench to the system database
#   start_wb_system            all three: the workbench in WB on WB_PORT
#   free_port, wait_port PORT, now_ms, bench_fail MESSAGE

wb_bench_setup() {
  BENCH_NAME="$1"
  BUILD_DIR="${BUILD_DIR:-${2:-build/release}}"
  shift 2 || shift $#
  WORK="$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  if ! cmake --build "$BUILD_DIR" --target orvane workbench "$@" >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log" >&2
    rm -rf "$WORK"
    exit 1
  fi
  BIN="$(cd "$BUILD_DIR" && pwd)"
  PIDS=()
  trap wb_bench_cleanup EXIT
}

wb_bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # Services and apps the workbench started run in their own directories.
  for f in $(find "$WORK" -name pid -type f 2>/dev/null); do
    kill "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.5
  [ -n "${WB_BENCH_KEEP:-}" ] || rm -rf "$WORK"
}

bench_fail() {
  echo "$BENCH_NAME: $1" >&2
  exit 1
}

# A port free at the time of asking.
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
  bench_fail "nothing listens on port $1"
}
now_ms() { date +%s%3N; }

start_system_db() {
  KEY="$(head -c 32 /dev/urandom | base64 -w0)"
  ENC_KEY="$(printf '%s' "$KEY" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')"
  DB="$WORK/systemdb"
  DB_PORT="$(free_port)"
  mkdir -p "$DB"
  sed -e "s#@BASE_DIR@#$DB#g" -e "s#@ADMIN_KEY@#$KEY#g" -e "s#^port: .*#port: $DB_PORT#" \
    scripts/default-config.yaml >"$DB/config.yaml"
  (cd "$DB" && exec "$BIN/orvane" >"$DB/stdout.log" 2>"$DB/stderr.log") &
  PIDS+=($!)
  wait_port "$DB_PORT"
}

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

wb_connect() {  # PORT
  local reply
  reply="$(printf 'uid=admin&key=%s' "$ENC_KEY" |
    curl -s -X POST --data-binary @- "http://127.0.0.1:$1/api/system-db/connect")"
  case "$reply" in
    *'"success":true'*) ;;
    *) bench_fail "connect failed: $reply" ;;
  esac
}

start_wb_system() {
  start_system_db
  WB="$WORK/workbench"
  WB_PORT="$(free_port)"
  start_workbench "$WB" "$WB_PORT"
  wait_port "$WB_PORT"
  wb_connect "$WB_PORT"
}
