# Sourced by the workbench benchmarks (bench/wb_*.sh) from the project's
# root: builds the release programs, runs a system database and a workbench
# connected to it on free loopback ports; bench/lib/procs.sh stops them (and
# the services and apps the workbench started) at exit.
#
#   wb_bench_setup NAME [BUILD_DIR] [EXTRA TARGETS...]
#       BUILD_DIR, WORK (scratch folder, kept when WB_BENCH_KEEP or
#       BENCH_KEEP is set), BIN.
#   start_system_db            KEY, ENC_KEY, DB, DB_PORT
#   start_workbench DIR PORT   a workbench on the system database
#   wb_connect PORT            connects that workbench to the system database
#   start_wb_system            all three: the workbench in WB on WB_PORT
#   and procs.sh's free_port, wait_port PORT, now_ms, bench_fail MESSAGE

source bench/lib/procs.sh

wb_bench_setup() {
  BENCH_KEEP="${BENCH_KEEP:-${WB_BENCH_KEEP:-}}"
  bench_init "$1"
  BUILD_DIR="${BUILD_DIR:-${2:-build/release}}"
  shift 2 || shift $#
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  if ! cmake --build "$BUILD_DIR" --target orvane workbench "$@" >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log" >&2
    exit 1
  fi
  BIN="$(cd "$BUILD_DIR" && pwd)"
  # Services and apps the workbench started run in sessions of their own.
  bench_on_exit 'bench_stop_pid_files "$WORK"'
}

start_system_db() {
  KEY="$(head -c 32 /dev/urandom | base64 -w0)"
  ENC_KEY="$(printf '%s' "$KEY" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')"
  DB="$WORK/systemdb"
  DB_PORT="$(free_port)"
  mkdir -p "$DB"
  sed -e "s#@BASE_DIR@#$DB#g" -e "s#@ADMIN_KEY@#$KEY#g" -e "s#^port: .*#port: $DB_PORT#" \
    scripts/default-config.yaml >"$DB/config.yaml"
  bench_start -C "$DB" "$BIN/orvane" >"$DB/stdout.log" 2>"$DB/stderr.log"
  wait_port "$DB_PORT"
}

start_workbench() {  # DIR PORT
  local dir="$1" port="$2"
  mkdir -p "$dir/data"
  cat >"$dir/config.yaml" <<EOC
data_dir: $dir/data
orvane_bin: $BIN/orvane
listen_port: $port
system_db:
  port: $DB_PORT
EOC
  bench_start -C "$dir" "$BIN/workbench" >/dev/null 2>"$dir/stderr.log"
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
