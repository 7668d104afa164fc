#!/usr/bin/env bash
# Clang's thread-safety analysis over the annotated libraries: configures
# BUILD_DIR with clang-19 and -Wthread-safety -Werror=thread-safety
# (ORV_THREAD_SAFETY), compiles the libraries, then checks that the analysis
# still refuses each seeded lock fault of lib/utils/tests/sync_probe.cc.
# Alone it is a compile-only Debug tree. With --tsan the tree is also the
# ThreadSanitizer tree (ORV_TSAN) and the given test programs are built in
# it, so `make test` compiles the libraries once for both checks.
#   bash scripts/thread_safety.sh [--tsan] [BUILD_DIR] [TEST_TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=(-DCMAKE_BUILD_TYPE=Debug)
if [ "${1:-}" = "--tsan" ]; then
  MODE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON)
  shift
fi
BUILD_DIR="${1:-build/tsa}"
shift || true
CXX_TSA="${CXX_TSA:-clang++-19}"
CC_TSA="${CC_TSA:-clang-19}"
if ! command -v "$CXX_TSA" >/dev/null; then
  echo "thread-safety: $CXX_TSA is missing (bash scripts/install-deps.sh)" >&2
  exit 1
fi
export CCACHE_NOHASHDIR=true
CC="$CC_TSA" CXX="$CXX_TSA" cmake -S . -B "$BUILD_DIR" -G Ninja \
  "${MODE[@]}" -DORV_THREAD_SAFETY=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" \
  --target orv_utils orv_bson orv_proto bramb orvane_client orvane_core wb_core "$@"

PROBE=lib/utils/tests/sync_probe.cc
FLAGS=(-std=c++23 -I. -fsyntax-only -Wthread-safety -Werror=thread-safety)
"$CXX_TSA" "${FLAGS[@]}" "$PROBE"
for fault in 1 2 3 4 5 6 7; do
  if "$CXX_TSA" "${FLAGS[@]}" -DSYNC_PROBE_FAULT=$fault "$PROBE" 2>/dev/null; then
    echo "thread-safety: seeded fault $fault of $PROBE was not reported" >&2
    exit 1
  fi
done
echo "thread-safety: annotated libraries pass; seeded faults are reported"
