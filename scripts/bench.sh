#!/usr/bin/env bash
# Runs every benchmark of the optimised build; each prints RESULT lines.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
for b in "$BUILD_DIR"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
