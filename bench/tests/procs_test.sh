#!/usr/bin/env bash
# bench/lib/procs.sh: whatever way a benchmark script ends (it finishes,
# fails, or gets SIGINT, SIGTERM or SIGHUP while a client runs), every
# process it started is gone afterwards, the children those started
# included, one that ignores SIGTERM too; the script's exit status says how
# it ended and its scratch folder is removed.
#   bash bench/tests/procs_test.sh
set -uo pipefail
LIB="$(cd "$(dirname "$0")/../lib" && pwd)/procs.sh"
TMP="$(mktemp -d /tmp/procs_test.XXXXXX)"
trap 'rm -rf "$TMP"' EXIT

# The script under test: two servers (one ignoring SIGTERM), a program that
# starts a child of its own, then the ending named in $1. Every id it
# knows of goes to $OUT/ids, its scratch folder to $OUT/work.
cat >"$TMP/bench.sh" <<'EOF'
set -euo pipefail
source "$LIB"
BENCH_STOP_SECONDS=1
bench_init procs_test_bench
echo "$WORK" >"$OUT/work"
bench_start sleep 300
echo "$BENCH_PID" >>"$OUT/ids"
bench_start bash -c 'trap "" TERM; sleep 300 & echo $! >>"$OUT/ids"; wait'
echo "$BENCH_PID" >>"$OUT/ids"
bench_start -C "$WORK" bash -c 'sleep 300 & echo $! >>"$OUT/ids"; wait'
echo "$BENCH_PID" >>"$OUT/ids"
# A short client run to its end keeps its status.
bench_run bash -c 'exit 3' || [ $? -eq 3 ]
# Servers stopped early are stopped for good.
bench_start sleep 300
echo "$BENCH_PID" >>"$OUT/ids"
bench_stop "$BENCH_PID"
# All started processes have written their ids.
for _ in $(seq 1 6000); do
  [ "$(wc -l <"$OUT/ids")" -ge 6 ] && break
  sleep 0.05
done
case "$1" in
  finish) ;;
  fail) false ;;
  signal)
    touch "$OUT/ready"
    bench_run bash -c 'echo $$ >>"$OUT/ids"; sleep 300' ;;
esac
echo done >"$OUT/reached_end"
EOF

alive() {  # PID: running, not a zombie
  local s
  s="$(ps -o stat= -p "$1" 2>/dev/null)" && [ -n "$s" ] && [ "${s#Z}" = "$s" ]
}

passed=0
failed=0
fail() { echo "FAIL $name: $*"; ok=0; }

# name, ending, signal, expected status
while read -r name ending sig want; do
  OUT="$TMP/$name"
  mkdir -p "$OUT"
  : >"$OUT/ids"
  ok=1
  # A background job of a script starts with SIGINT ignored, as no terminal
  # would have it.
  LIB="$LIB" OUT="$OUT" env --default-signal=INT bash "$TMP/bench.sh" "$ending" &
  script=$!
  if [ "$sig" != - ]; then
    for _ in $(seq 1 6000); do
      [ -e "$OUT/ready" ] && [ "$(wc -l <"$OUT/ids")" -ge 7 ] && break
      alive "$script" || break
      sleep 0.05
    done
    [ -e "$OUT/ready" ] || fail "the script never reached its client"
    kill "-$sig" "$script"
  fi
  # The clean-up is bounded (BENCH_STOP_SECONDS=1 per step); a script still
  # running after five minutes (a hang, not a slow machine) is a failure.
  for _ in $(seq 1 3000); do
    alive "$script" || break
    sleep 0.1
  done
  if alive "$script"; then
    fail "the script did not end"
    kill -KILL "$script"
  fi
  wait "$script"
  status=$?
  [ "$status" = "$want" ] || fail "exit status $status, want $want"
  [ "$sig" = - ] || [ ! -e "$OUT/reached_end" ] || fail "the script ran on after the signal"
  while read -r id; do
    if alive "$id"; then
      fail "process $id ($(ps -o args= -p "$id")) outlived the script"
      kill -KILL "$id"
    fi
  done <"$OUT/ids"
  [ -s "$OUT/work" ] && [ ! -e "$(cat "$OUT/work")" ] || fail "the scratch folder is left"
  if [ "$ok" = 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done <<'CASES'
finish finish - 0
fail   fail   - 1
sigint signal INT 130
sigterm signal TERM 143
sighup signal HUP 129
CASES

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
