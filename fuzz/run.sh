#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in their own build dir and runs
# each for SECONDS (default 10), all at once, starting from its seed corpus
# under fuzz/corpus/<target>/. New inputs go to a scratch folder, so the
# committed seeds stay as they are. A crash leaves its input in
# build/fuzz/artifacts/ and makes the script fail.
#   bash fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-10}"
BUILD_DIR="${2:-build/fuzz}"
CXX_FUZZ="${CXX_FUZZ:-clang++-19}"
CC_FUZZ="${CC_FUZZ:-clang-19}"
if ! command -v "$CXX_FUZZ" >/dev/null; then
  echo "fuzz: $CXX_FUZZ is missing (bash scripts/install-deps.sh)" >&2
  exit 1
fi
export CCACHE_NOHASHDIR=true
CC="$CC_FUZZ" CXX="$CXX_FUZZ" cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON >/dev/null
TARGETS=()
for f in fuzz/*_fuzz.cc; do TARGETS+=("$(basename "$f" .cc)"); done
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${TARGETS[@]}"

# FUZZ_SEED fixes the mutation sequence, so a short run in the test suite
# explores the same inputs on every machine instead of a new draw each time.
SEED_ARG=""
[ -n "${FUZZ_SEED:-}" ] && SEED_ARG="-seed=$FUZZ_SEED"

SCRATCH="$(mktemp -d /tmp/orv_fuzz.XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$BUILD_DIR/artifacts"
# The readers' own messages (replay errors, compiler diagnostics) are shut
# out: they slow a run down and bury its figures. Sanitizer and libFuzzer
# reports still reach the log.
PIDS=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$SCRATCH/$t" "fuzz/corpus/$t"
  "$BUILD_DIR/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 $SEED_ARG \
    -artifact_prefix="$BUILD_DIR/artifacts/$t-" -print_final_stats=1 \
    "$SCRATCH/$t" "fuzz/corpus/$t" >"$SCRATCH/$t.log" 2>&1 &
  PIDS+=("$!")
done
status=0
for i in "${!TARGETS[@]}"; do
  if wait "${PIDS[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$SCRATCH/${TARGETS[$i]}.log")"
    echo "fuzz ${TARGETS[$i]}: ok (${runs:-?} runs)"
  else
    echo "fuzz ${TARGETS[$i]}: FAILED"
    tail -n 40 "$SCRATCH/${TARGETS[$i]}.log"
    status=1
  fi
done
exit "$status"
