#!/usr/bin/env bash
# The workbench's log viewer on a 100 MiB log: the time of GET /api/logs for
# the file's last page of 1000 lines, as the viewer asks for it (a first
# request with limit 0 for the line count, then the page).
# Prints
#   RESULT phase=logs_count ms=N      (the first request: indexes the file)
#   RESULT phase=logs_tail ms=N       (the last page, median of 20)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/wb_system.sh
wb_bench_setup wb_logs_bench "${1:-}"
start_wb_system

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
