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
source bench/lib/wb_system.sh
wb_bench_setup wb_deploy_bench "${1:-}"
api() {  # PATH FORM-BODY
  curl -s -X POST --data-binary "$2" "http://127.0.0.1:$WB_PORT$1"
}
expect_success() {  # WHAT REPLY
  case "$2" in
    *'"success":true'*) ;;
    *) bench_fail "$1 failed: $2" ;;
  esac
}

# ---- system database and workbench -------------------------------------------
start_wb_system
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
[ -n "$READY" ] || bench_fail "the service never answered"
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
