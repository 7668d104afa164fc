#!/usr/bin/env bash
# The workbench's log viewer on a 100 MiB log: the time of GET /api/logs for
# the file's last page of 1000 lines, as the viewer asks for it (a first
# request with limit 0 for the line count, then the page).
# Prints
#   RESULT phase=logs_count ms=N      (the first request: indexes the file)
#   RESULT phase=logs_tail ms=N       (the last page, median of 20)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
WORK="$(mktemp -d /tmp/wb_logs_bench.XXXXXX)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$BUILD_DIR" --target orvane workbench >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log" >&2
  rm -rf "$WORK"
  exit 1
fi
BIN="$(cd "$BUILD_DIR" && pwd)"

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$WORK"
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
  echo "wb_logs_bench: nothing listens on port $1" >&2
  exit 1
}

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

WB="$WORK/workbench"
WB_PORT="$(free_port)"
mkdir -p "$WB/data"
cat >"$WB/config.yaml" <<EOF
data_dir: $WB/data
orvane_bin: $BIN/orvane
listen_port: $WB_PORT
system_db:
  port: $DB_PORT
EOF
(cd "$WB" && exec "$BIN/workbench" >/dev/null 2>"$WB/stderr.log") &
PIDS+=($!)
wait_port "$WB_PORT"
REPLY="$(printf 'uid=admin&key=%s' "$ENC_KEY" |
  curl -s -X POST --data-binary @- "http://127.0.0.1:$WB_PORT/api/system-db/connect")"
case "$REPLY" in
  *'"success":true'*) ;;
  *) echo "wb_logs_bench: connect failed: $REPLY" >&2; exit 1 ;;
esac

# The system database's service folder holds the log (about 100 MiB of
# 100-byte lines).
LOGDIR="$WB/data/services/systemdb"
mkdir -p "$LOGDIR"
/usr/bin/python3 - "$LOGDIR/big.log" <<'EOF'
import sys
line = ("x" * 90)
with open(sys.argv[1], "w") as f:
    chunk = "".join(f"{i:08d} {line}\n" for i in range(10000))
    for _ in range(105):
        f.write(chunk)
EOF
URL="http://127.0.0.1:$WB_PORT/api/logs?service=systemdb&file=big.log"
ms_of() { curl -s -o /dev/null -w '%{time_total}' "$1" | awk '{printf "%d", $1 * 1000}'; }
echo "RESULT phase=logs_count ms=$(ms_of "$URL&offset=0&limit=0")"
TOTAL="$(curl -s "$URL&offset=0&limit=0" | sed -n 's/.*"total_lines":\([0-9]*\).*/\1/p')"
OFFSET=$((TOTAL - 1000))
TIMES=()
for i in $(seq 1 20); do TIMES+=("$(ms_of "$URL&offset=$OFFSET&limit=1000")"); done
MEDIAN="$(printf '%s\n' "${TIMES[@]}" | sort -n | sed -n '10p')"
echo "RESULT phase=logs_tail ms=$MEDIAN"
