# Sourced by the scripts under bench/: starts the servers, peers and clients
# a benchmark runs and stops every one of them when the script ends, whether
# it finishes, fails (set -e) or is interrupted (Ctrl-C, SIGTERM, SIGHUP).
# Process ids are kept in the script's own shell: one recorded inside $(...)
# is lost with that subshell, and its process outlives the script.
#
#   bench_init NAME      WORK: a scratch folder /tmp/NAME.XXXXXX, removed at
#                        the end unless BENCH_KEEP (or NAME_KEEP in capitals,
#                        e.g. REPL_BENCH_KEEP) is set; installs the traps.
#   bench_start [-C DIR] CMD...
#                        CMD in the background (in DIR), in a session of its
#                        own, so whatever it starts itself is stopped with it;
#                        its id in BENCH_PID. Redirections of the call apply.
#   bench_run CMD...     CMD to its end, as in the foreground (standard input
#                        included), returning its status; an interrupt stops
#                        it at once instead of after it finishes.
#   bench_stop PID...    stops started processes now: SIGTERM to each one's
#                        group, SIGKILL to what is left after
#                        BENCH_STOP_SECONDS (default 10).
#   bench_on_exit CMD    one more clean-up step (a daemon's own stop command),
#                        run after the started processes are stopped.
#   bench_stop_pid_files DIR   stops the processes whose ids are in files
#                        named "pid" under DIR (services a workbench started).
#   bench_start_orvane DIR BIN [PREFIX...]
#                        the server BIN (run through PREFIX, e.g. taskset) in
#                        DIR with DIR/config.yaml; the port it listens on in
#                        ORVANE_PORT, empty when it did not start.
#   free_port, wait_port PORT, now_ms, bench_fail MESSAGE

BENCH_PIDS=()
BENCH_EXIT_STEPS=()
BENCH_STOP_SECONDS="${BENCH_STOP_SECONDS:-10}"
WORK=""

bench_init() {
  BENCH_NAME="$1"
  local keep_var
  keep_var="$(printf '%s' "$1" | tr '[:lower:]' '[:upper:]')_KEEP"
  BENCH_KEEP="${BENCH_KEEP:-${!keep_var:-}}"
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  trap bench_cleanup EXIT
  # A signal ends the script through its EXIT trap, with the shell's usual
  # status for that signal.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  local status=$? step
  # A second Ctrl-C must not cut the clean-up short; it is bounded anyway.
  trap '' HUP INT TERM
  trap - EXIT
  bench_stop "${BENCH_PIDS[@]}"
  for step in "${BENCH_EXIT_STEPS[@]}"; do
    eval "$step" >/dev/null 2>&1 || true
  done
  if [ -n "$WORK" ] && [ -z "${BENCH_KEEP:-}" ]; then
    rm -rf "$WORK"
  fi
  exit "$status"
}

bench_on_exit() { BENCH_EXIT_STEPS+=("$1"); }

bench_start() {
  local dir=.
  if [ "${1:-}" = -C ]; then
    dir="$2"
    shift 2
  fi
  # The subshell is no group leader, so setsid makes the new session in
  # place: the recorded id is the program's and its session's.
  (cd "$dir" && exec setsid "$@") &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
}

bench_run() {
  local pid status=0
  # An asynchronous command reads /dev/null unless told otherwise.
  setsid "$@" <&0 &
  pid=$!
  BENCH_PIDS+=("$pid")
  # A trapped signal ends this wait at once (a foreground child would be
  # waited for), and the EXIT trap stops the command.
  wait "$pid" || status=$?
  bench_forget "$pid"
  # Children it left behind (a crashed client's servers) go with it.
  kill -KILL -- "-$pid" 2>/dev/null || true
  return "$status"
}

bench_forget() {
  local keep=() p gone
  for p in "${BENCH_PIDS[@]}"; do
    for gone in "$@"; do
      [ "$p" = "$gone" ] && continue 2
    done
    keep+=("$p")
  done
  BENCH_PIDS=("${keep[@]}")
}

# True while process PID runs (a zombie has ended).
bench_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

# Waits while one of the tests (a command and its argument per id) holds,
# at most until TRIES (tenths of a second) run out.
bench_wait_while() {
  local test="$1" id live
  shift
  while [ "$tries" -gt 0 ]; do
    live=0
    for id in "$@"; do
      if $test "$id"; then
        live=1
        break
      fi
    done
    [ "$live" = 1 ] || return 0
    sleep 0.1
    tries=$((tries - 1))
  done
}
bench_group_alive() { kill -0 -- "-$1" 2>/dev/null; }

# SIGTERM, a bounded wait, then SIGKILL for what is left. KIND is -g for
# processes this shell started, each the leader of its group (reaped here),
# -p for others.
bench_end() {
  local kind="$1" tries=$((BENCH_STOP_SECONDS * 10)) id
  shift
  [ $# -gt 0 ] || return 0
  if [ "$kind" = -p ]; then
    for id in "$@"; do kill -TERM "$id" 2>/dev/null || true; done
    bench_wait_while bench_alive "$@"
    for id in "$@"; do kill -KILL "$id" 2>/dev/null || true; done
    return 0
  fi
  for id in "$@"; do
    kill -TERM -- "-$id" 2>/dev/null || kill -TERM "$id" 2>/dev/null || true
  done
  bench_wait_while bench_alive "$@"
  for id in "$@"; do
    bench_alive "$id" && { kill -KILL -- "-$id" 2>/dev/null || kill -KILL "$id" 2>/dev/null || true; }
    wait "$id" 2>/dev/null || true
  done
  # What the leaders started themselves may take a moment longer.
  bench_wait_while bench_group_alive "$@"
  for id in "$@"; do kill -KILL -- "-$id" 2>/dev/null || true; done
}

bench_stop() {
  bench_end -g "$@"
  bench_forget "$@"
}

bench_stop_pid_files() {
  local ids=() f id
  while IFS= read -r f; do
    id="$(cat "$f" 2>/dev/null || true)"
    case "$id" in '' | *[!0-9]*) ;; *) ids+=("$id") ;; esac
  done < <(find "$1" -name pid -type f 2>/dev/null)
  bench_end -p "${ids[@]}"
}

bench_start_orvane() {
  local dir="$1" bin="$2" pid _
  shift 2
  bench_start -C "$dir" "$@" "$bin" >"$dir/stdout.log" 2>"$dir/stderr.log"
  pid="$BENCH_PID"
  ORVANE_PORT=""
  for _ in $(seq 1 300); do
    # The log may not exist yet: a failing sed must not end the script.
    ORVANE_PORT="$({ sed -n 's/.*Server listening on 127.0.0.1:\([0-9]*\).*/\1/p' \
      "$dir/orvane.log" 2>/dev/null || true; } | tail -n1)"
    [ -n "$ORVANE_PORT" ] && return 0
    bench_alive "$pid" || return 0
    sleep 0.1
  done
}

bench_fail() {
  echo "$BENCH_NAME: $1" >&2
  exit 1
}

# A port free at the time of asking.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local _
  for _ in $(seq 1 600); do
    port_open "$1" && return 0
    sleep 0.05
  done
  bench_fail "nothing listens on port $1"
}
now_ms() { date +%s%3N; }
