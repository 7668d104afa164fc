#!/usr/bin/env bash
# Template compiler figures: one 5 MB source with 10,000 markup blocks, a
# 2,000-file tree, and the CPU that watch mode burns while a 10,000-file
# tree stays unchanged. Prints seconds and peak RSS, then RESULT lines.
# Usage: bench/qtx_bench.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
BUILD_DIR="${1:-build/release}"
ORVCTL="$(cd "$BUILD_DIR" && pwd)/orvctl"
[ -x "$ORVCTL" ] || { echo "no orvctl in $BUILD_DIR" >&2; exit 1; }
source "$(dirname "$0")/lib/procs.sh"
bench_init qtx_bench

# One function with a markup block, about 520 bytes.
block() {
  local i=$1
  printf 'pub fn view%d(out: *std.ArrayList(u8), allocator: std.mem.Allocator) !void {\n' "$i"
  printf '    return (\n'
  printf '        <div class="card c%d" id={self.id}>\n' "$i"
  printf '            <h2>Title number %d</h2>\n' "$i"
  printf '            <ul>{for x in self.items}<li class="row">{x.name} costs {x.price}</li>{/for}</ul>\n'
  printf '            {if self.ok}<p>All fine here, nothing to report at all; the stock is full and the prices hold.</p>{else}<p>Broken</p>{/if}\n'
  printf '            <a href="/items/{self.id}/detail">More about item %d</a>\n' "$i"
  printf '        </div>\n'
  printf '    );\n}\n\n'
}
export -f block

# Timed run: "seconds peak_kb" of the command in $WORK/time.
timed() {
  bench_run /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" 2>/dev/null >/dev/null || true
}

# 1. One large source.
{
  printf 'const std = @import("std");\n\npub const Big = struct {\n'
  for i in $(seq 1 10000); do block "$i"; done
  printf '};\n'
} > "$WORK/big.qtx"
size=$(stat -c %s "$WORK/big.qtx")
timed "$ORVCTL" "$WORK/big.qtx"
read -r secs kb <"$WORK/time"
echo "big source: ${size} bytes, 10000 blocks: ${secs} s, peak RSS ${kb} KiB"
us=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000000 }')
ops=$(awk -v s="$secs" 'BEGIN { if (s > 0) printf "%d", 10000 / s; else print 0 }')
echo "RESULT phase=qtx_compile_5mb_blocks ops_per_s=$ops p50_us=$us p99_us=$us"

# 2. A tree of 2,000 sources in 40 directories.
mkdir -p "$WORK/tree"
for d in $(seq 1 40); do
  mkdir -p "$WORK/tree/dir$d"
  for f in $(seq 1 50); do
    { printf 'const std = @import("std");\n'; block "$f"; } > "$WORK/tree/dir$d/page$f.qtx"
  done
done
timed "$ORVCTL" "$WORK/tree" "$WORK/tree_out"
read -r secs kb <"$WORK/time"
echo "tree: 2000 files: ${secs} s, peak RSS ${kb} KiB"
us=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000000 / 2000 }')
ops=$(awk -v s="$secs" 'BEGIN { if (s > 0) printf "%d", 2000 / s; else print 0 }')
echo "RESULT phase=qtx_transform_tree_2000 ops_per_s=$ops p50_us=$us p99_us=$us"

# 3. Watch mode idle over 10,000 sources (100 directories of 100).
mkdir -p "$WORK/wtree"
for d in $(seq 1 100); do
  mkdir -p "$WORK/wtree/d$d"
  for f in $(seq 1 100); do printf '<p/>\n' > "$WORK/wtree/d$d/s$f.qtx"; done
done
bench_start "$ORVCTL" --watch "$WORK/wtree" "$WORK/wout" 2>"$WORK/watch.log"
WATCH_PID="$BENCH_PID"
# Wait for the initial full compile to finish.
for _ in $(seq 1 600); do
  [ "$(grep -c ' → ' "$WORK/watch.log" || true)" -ge 10000 ] && break
  sleep 0.1
done
ticks() { awk '{ print $14 + $15 }' "/proc/$WATCH_PID/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep 10
t1=$(ticks)
rss=$(awk '/VmHWM/ { print $2 }' "/proc/$WATCH_PID/status")
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz / 10 * 100 }')
echo "watch idle over 10000 files: ${cpu}% of one core, peak RSS ${rss} KiB"
cycle_us=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%d", (b - a) / hz / 50 * 1000000 }')
echo "RESULT phase=qtx_watch_idle_cycle_10000 ops_per_s=5 p50_us=$cycle_us p99_us=$cycle_us"
