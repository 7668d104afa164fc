#!/usr/bin/env bash
# Runs every benchmark of the optimised build, then the scripted ones under
# bench/; each prints RESULT lines.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
for b in "$BUILD_DIR"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$ROOT"/bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  BUILD_DIR="$BUILD_DIR" bash "$s"
done
