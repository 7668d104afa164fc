#!/usr/bin/env bash
# HTTP server comparison: the framework's server and nginx under wrk, 1 and 64
# keep-alive connections, in one run. Builds the optimised program first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target bench_http_bench >/dev/null
# Not exec: the program's nginx must not outlive it if it fails or is
# interrupted.
source bench/lib/procs.sh
bench_init http_bench
bench_run "$BUILD_DIR/bench_http_bench"
