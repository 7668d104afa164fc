#!/usr/bin/env bash
# orvctl status against a workbench with 20 services: log-in, GET
# /api/services, GET /api/apps and the table, measured end to end as the
# user sees it (process start included). Prints the median and the 99th
# percentile of RUNS runs, then a RESULT line.
#
# Usage: bench/ctl_bench.sh [BUILD_DIR]   (default build/release)
# Against a running workbench: WB_URL=http://127.0.0.1:2368 WB_KEY=<key>
# bench/ctl_bench.sh; otherwise a local stand-in answers with the
# workbench's reply shapes for 20 services in one app.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
ORVCTL="$(cd "$BUILD_DIR" && pwd)/orvctl"
[ -x "$ORVCTL" ] || { echo "no orvctl in $BUILD_DIR" >&2; exit 1; }
RUNS="${RUNS:-50}"
source "$(dirname "$0")/lib/procs.sh"
bench_init ctl_bench

if [ -z "${WB_URL:-}" ]; then
  cat > "$WORK/stub.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

services = [{"name": "svc%02d" % i, "description": "", "admin_uid": "admin", "admin_key": "k",
             "service_type": "standalone", "status": "running", "port": 24000 + 2 * i,
             "pid": 1000 + i, "cpu_percent": 0.5, "rss_mb": 12.25, "app": "shop"}
            for i in range(20)]
apps = {"success": True, "apps": [{"name": "shop", "description": "", "path": "/x", "port": 8000,
        "status": "running", "services": [{"name": s["name"]} for s in services]}]}
bodies = {"/api/services": json.dumps(services, separators=(",", ":")),
          "/api/apps": json.dumps(apps, separators=(",", ":"))}

class H(BaseHTTPRequestHandler):
    def reply(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.reply(bodies.get(self.path, '{"success":false}'))
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.reply('{"success":true,"role":""}')
    def log_message(self, *a):
        pass

srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
PY
  bench_start /usr/bin/python3 "$WORK/stub.py" > "$WORK/port"
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  WB_URL="http://127.0.0.1:$(cat "$WORK/port")"
  WB_KEY="bench"
fi

# One warm-up run, which must succeed.
HOME="$WORK" "$ORVCTL" status --server "$WB_URL" --key "$WB_KEY" 2>"$WORK/out"
rows=$(grep -c '^svc\|running' "$WORK/out" || true)
echo "status lists $rows service rows"

: > "$WORK/ms"
for _ in $(seq "$RUNS"); do
  t0=$(date +%s%N)
  HOME="$WORK" "$ORVCTL" status --server "$WB_URL" --key "$WB_KEY" 2>/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 )) >> "$WORK/ms"
done
sort -n "$WORK/ms" > "$WORK/sorted"
p50_us=$(awk -v n="$RUNS" 'NR == int((n + 1) / 2)' "$WORK/sorted")
p99_us=$(awk -v n="$RUNS" 'NR == int(n * 0.99 + 0.999)' "$WORK/sorted")
echo "status: median $((p50_us / 1000)) ms, p99 $((p99_us / 1000)) ms over $RUNS runs"
echo "RESULT phase=status ms=$((p50_us / 1000)) p50_us=$p50_us p99_us=$p99_us"
