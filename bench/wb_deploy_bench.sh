#!/usr/bin/env bash
# Deployment through the workbench, over loopback:
#   - deploy_service: from POST /api/deploy of a fresh service until the
#     service's first successful wire reply (the workbench's POST
#     /api/connect, which logs in over the wire with the stored key);
#   - upload_app: POST /api/deploy-app of a 20 MiB program (multipart, curl),
#     the whole request including the app's restart.
# Prints
#   RESULT phase=deploy_service ms=N
#   RESULT phase=upload_app mib_per_s=N
# Targets: a service ready in under 1 s, uploads of at least 200 MiB/s.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-${1:-build/release}}"
WORK="$(mktemp -d /tmp/wb_deploy_bench.XXXXXX)"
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
  # Services and apps the workbench started run in their own directories.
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
  echo "wb_deploy_bench: nothing listens on port $1" >&2
  exit 1
}
now_ms() { date +%s%3N; }
api() {  # PATH FORM-BODY
  curl -s -X POST --data-binary "$2" "http://127.0.0.1:$WB_PORT$1"
}
expect_success() {  # WHAT REPLY
  case "$2" in
    *'"success":true'*) ;;
    *) echo "wb_deploy_bench: $1 failed: $2" >&2; exit 1 ;;
  esac
}

KEY="$(head -c 32 /dev/urandom | base64 -w0)"
ENC_KEY="$(printf '%s' "$KEY" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')"

# ---- system database and workbench -------------------------------------------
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
cat >"$WB/config.yaml" <<CFG
data_dir: $WB/data
orvane_bin: $BIN/orvane
listen_port: $WB_PORT
system_db:
  port: $DB_PORT
CFG
(cd "$WB" && exec "$BIN/workbench" >/dev/null 2>"$WB/stderr.log") &
PIDS+=($!)
wait_port "$WB_PORT"
expect_success "connect" "$(api /api/system-db/connect "uid=admin&key=$ENC_KEY")"
expect_success "app create" "$(api /api/apps "action=create&name=bench")"

# ---- deploy a service until its first wire reply -------------------------------
SERVICE_CFG="$(sed -e "s#@ADMIN_KEY@#$KEY#g" scripts/default-config.yaml)"
START="$(now_ms)"
REPLY="$(curl -s -X POST "http://127.0.0.1:$WB_PORT/api/deploy" \
  --data-urlencode "action=deploy" --data-urlencode "app=bench" \
  --data-urlencode "name=bench.db.main" --data-urlencode "config_yaml=$SERVICE_CFG" \
  --data-urlencode "admin_key=$KEY")"
expect_success "deploy" "$REPLY"
READY=""
for i in $(seq 1 2000); do
  case "$(api /api/connect "service=bench.db.main")" in
    *'"success":true'*) READY="$(now_ms)"; break ;;
  esac
  sleep 0.005
done
[ -n "$READY" ] || { echo "wb_deploy_bench: the service never answered" >&2; exit 1; }
echo "RESULT phase=deploy_service ms=$((READY - START))"
api /api/deploy "action=undeploy&app=bench&name=bench.db.main" >/dev/null

# ---- upload a 20 MiB program ------------------------------------------------------
head -c $((20 * 1024 * 1024)) /dev/urandom >"$WORK/program.bin"
BEST=0
for run in 1 2 3; do
  # "Expect:" off: curl would otherwise wait a second for a "100 Continue"
  # the server does not send before it reads a large body.
  T="$(curl -s -H 'Expect:' -o "$WORK/upload.out" -w '%{time_total}' -X POST \
    "http://127.0.0.1:$WB_PORT/api/deploy-app" \
    -F action=deploy-binary -F name=bench -F "binary=@$WORK/program.bin")"
  expect_success "upload" "$(cat "$WORK/upload.out")"
  RATE="$(/usr/bin/python3 -c "import sys; print(int(20 / float(sys.argv[1])))" "$T")"
  [ "$RATE" -gt "$BEST" ] && BEST="$RATE"
done
echo "RESULT phase=upload_app mib_per_s=$BEST"
