#!/usr/bin/env bash
# The database server's HTTP front under load: wrk against the framework's
# echo route and an echo module through a real orvane (pools of 2, 8 and
# autoscale), then server-sent-event fan-out to 100 and 1,000 subscribers.
# Builds the optimised programs first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-${BUILD_DIR:-build/release}}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target orvane bench_wasm_bench orv_wasm_modules >/dev/null
# Not exec: the program's servers must not outlive it if it fails or is
# interrupted.
source bench/lib/procs.sh
bench_init wasm_bench
bench_run "$BUILD_DIR/bench_wasm_bench" "$BUILD_DIR"
