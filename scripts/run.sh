#!/usr/bin/env bash
# Starts the whole system on loopback with working defaults: a database
# server as the workbench's system database and the workbench itself, both
# with their data under ./run/, connected with the system database's admin
# key. Ctrl-C (or SIGTERM) stops the workbench, the services it started and
# the system database.
#
# The system database runs in the workbench's own folder for it
# (run/workbench/data/services/systemdb/, with its PID in "pid"), so the
# workbench sees its process like any service's: its state, CPU and memory,
# and a restore restarts it on the restored files.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
case "$BUILD_DIR" in /*) BIN="$BUILD_DIR" ;; *) BIN="$ROOT/$BUILD_DIR" ;; esac
for p in orvane workbench; do
  if [ ! -x "$BIN/$p" ]; then
    echo "no $p program in $BIN: run 'make build' first" >&2
    exit 1
  fi
done

RUN="$ROOT/run"
WB_DIR="$RUN/workbench"
WB_DATA="$WB_DIR/data"
DB_DIR="$WB_DATA/services/systemdb"
# The nightly backup the workbench schedules for its system database goes
# here too; the server's own default for backups without a path.
BACKUP_DIR="$WB_DATA/backups/systemdb"
DB_PORT="${ORV_SYSTEM_DB_PORT:-23469}"
WB_PORT="${ORV_WORKBENCH_PORT:-2368}"

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Checked before anything is touched: a system database still running from
# an earlier start holds its port.
for p in "$DB_PORT:ORV_SYSTEM_DB_PORT" "$WB_PORT:ORV_WORKBENCH_PORT"; do
  if port_open "${p%%:*}"; then
    echo "port ${p%%:*} is in use: stop what listens there or set ${p#*:}" >&2
    exit 1
  fi
done

# Everything made here (folders, logs, the PID file, configurations) is the
# owner's alone whatever umask the caller has: the workbench runs programs
# from under run/. Folders an earlier start left open are closed again.
umask 077
mkdir -p "$WB_DATA/services"
chmod go-w "$RUN" "$WB_DIR" "$WB_DATA" "$WB_DATA/services"

# A run/ folder of the earlier layout kept the system database in
# run/systemdb/: moved whole (the paths in its configuration follow).
OLD_DB_DIR="$RUN/systemdb"
if [ -f "$OLD_DB_DIR/config.yaml" ] && [ ! -e "$DB_DIR" ]; then
  mv "$OLD_DB_DIR" "$DB_DIR"
  sed -i -e "s#$OLD_DB_DIR#$DB_DIR#g" -e "s#^base_dir: .*#base_dir: \"$DB_DIR\"#" \
    "$DB_DIR/config.yaml"
  echo "moved the system database from $OLD_DB_DIR to $DB_DIR"
fi
mkdir -p "$DB_DIR" "$BACKUP_DIR"
# The system database's folder is closed to others like a service's; its
# backups (every document and key) are the owner's alone. Set on every
# start, so a run/ made by an earlier version gets them too.
chmod 0750 "$DB_DIR"
chmod 0700 "$BACKUP_DIR"

DB_CONFIG="$DB_DIR/config.yaml"
if [ ! -f "$DB_CONFIG" ]; then
  # The admin user is created with this key on the first start of a new data
  # directory: a fresh random one instead of the publicly known built-in key.
  KEY="$(head -c 32 /dev/urandom | base64 -w0)"
  (
    umask 077
    sed -e "s#@BASE_DIR@#$DB_DIR#g" -e "s#@BACKUP_DIR@#$BACKUP_DIR#g" \
      -e "s#@ADMIN_KEY@#$KEY#g" -e "s#^port: .*#port: $DB_PORT#" \
      "$ROOT/scripts/default-config.yaml" > "$DB_CONFIG"
  )
else
  if ! grep -q '^backup_dir:' "$DB_CONFIG"; then
    # Written before backups had a place of their own.
    sed -i -e "s#^base_dir: .*#&\nbackup_dir: \"$BACKUP_DIR\"#" "$DB_CONFIG"
  fi
  if ! grep -q '^exchange_dir:' "$DB_CONFIG"; then
    # Written before exports, imports, backups and restores were held to
    # one folder: the system database's are to its backups' folder.
    sed -i -e "s#^backup_dir: .*#&\nexchange_dir: \"$BACKUP_DIR\"#" "$DB_CONFIG"
  fi
fi
KEY="$(sed -n 's/^ *admin_default_key: *"\(.*\)"$/\1/p' "$DB_CONFIG" | head -n1)"

cat > "$WB_DIR/config.yaml" <<EOF
# Written by scripts/run.sh on every start.
data_dir: $WB_DATA
orvane_bin: $BIN/orvane
listen_host: 127.0.0.1
listen_port: $WB_PORT
system_db:
  host: 127.0.0.1
  port: $DB_PORT
EOF

DB_STARTED=""
WB_PID=""

# The PID recorded in DIR/pid while that process runs in DIR (a PID file
# left by a process that is gone, its number since reused, names nothing).
running_pid() {
  local dir="$1" pid
  pid="$(cat "$dir/pid" 2>/dev/null || true)"
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  [ "$pid" -gt 0 ] || return 1
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(cd "$dir" && pwd -P)" ] || return 1
  echo "$pid"
}

# Stops the services the workbench started, the system database aside.
stop_services() {
  local pidfile dir pid
  while IFS= read -r -d '' pidfile; do
    dir="$(dirname "$pidfile")"
    [ "$dir" = "$DB_DIR" ] && continue
    pid="$(running_pid "$dir")" || continue
    kill -TERM "$pid" 2>/dev/null || true
    echo "stopped service in $dir (pid $pid)"
  done < <(find "$WB_DATA/apps" "$WB_DATA/services" -name pid -type f -print0 2>/dev/null)
}

wait_gone() {
  local pid="$1" i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  if [ -n "$WB_PID" ]; then
    kill -TERM "$WB_PID" 2>/dev/null || true
    wait_gone "$WB_PID"
  fi
  stop_services
  if [ -n "$DB_STARTED" ]; then
    # Read again: a restore through the workbench restarts the system
    # database as a new process. It flushes its data and exits on SIGTERM.
    local db_pid
    if db_pid="$(running_pid "$DB_DIR")"; then
      kill -TERM "$db_pid" 2>/dev/null || true
      wait_gone "$db_pid"
    fi
    rm -f "$DB_DIR/pid"
  fi
  echo "stopped"
}
trap cleanup INT TERM EXIT

# Waits up to a minute for PORT to accept while PID lives; WHAT names it.
wait_up() {
  local port="$1" pid="$2" what="$3" i
  for i in $(seq 1 600); do
    port_open "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$what did not start" >&2
  exit 1
}

(cd "$DB_DIR" && exec "$BIN/orvane" >>"$DB_DIR/stdout.log" 2>>"$DB_DIR/stderr.log") &
DB_PID=$!
DB_STARTED=1
# The workbench's process manager knows a service by this file.
echo "$DB_PID" >"$DB_DIR/pid"
wait_up "$DB_PORT" "$DB_PID" "the system database (see $DB_DIR/orvane.log)"

(cd "$WB_DIR" && exec "$BIN/workbench" >/dev/null 2>>"$WB_DIR/stderr.log") &
WB_PID=$!
wait_up "$WB_PORT" "$WB_PID" "the workbench (see $WB_DIR/stderr.log)"

# Connects the workbench as admin with key $1. The key goes in the request
# body, never on a command line other users see. The reply comes once the
# deployed services that were down have been started (each may take 10 s to
# open its port): a reply cut short would be taken for a refused key.
connect() {
  printf 'uid=admin&key=%s' "$(printf '%s' "$1" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')" |
    curl -s --max-time 600 -X POST --data-binary @- "http://127.0.0.1:$WB_PORT/api/system-db/connect"
}
# The workbench has connected by itself at its start when it could: with
# the key in .credentials (a key regenerated through the workbench replaces
# the configured one there) or, when the system database runs on data
# restored from a backup, an earlier key it kept. When it could not, this
# script connects it: after a logout (which deletes .credentials) with the
# key the logout kept in front of .earlier_keys, else with the configured
# key, and only with a key the workbench did not try: each wrong key counts
# towards the system database's lock-out of this address (the workbench
# itself sends no key the server refused, and stops short of a lock-out).
CREDENTIALS="$WB_DATA/.credentials"
EARLIER="$WB_DATA/.earlier_keys"
health() { curl -s --max-time 30 "http://127.0.0.1:$WB_PORT/api/health"; }
saved_key() {
  if [ "$(sed -n 1p "$CREDENTIALS" 2>/dev/null)" = "admin" ]; then sed -n 2p "$CREDENTIALS"; fi
}
# The newest earlier key of "admin" the workbench kept; empty when none.
kept_key() {
  if [ "$(sed -n 1p "$EARLIER" 2>/dev/null)" = "admin" ]; then sed -n 2p "$EARLIER"; fi
}
tried_by_workbench() {
  [ -n "$1" ] || return 1
  # Without stored credentials the workbench tried nothing at its start.
  [ -n "$(saved_key)" ] || return 1
  [ "$1" = "$(saved_key)" ] && return 0
  [ "$(sed -n 1p "$EARLIER" 2>/dev/null)" = "admin" ] || return 1
  # The workbench tries the newest at its start.
  [ "$1" = "$(sed -n 2p "$EARLIER")" ]
}
KEY_SOURCE="security.admin_default_key in $DB_CONFIG"
CONNECTED=""
case "$(health)" in
  *'"systemdb":"connected"'*)
    CONNECTED=1
    [ "$(saved_key)" = "$KEY" ] || KEY_SOURCE="$CREDENTIALS (regenerated)"
    ;;
  *)
    KEPT=""
    [ -n "$(saved_key)" ] || KEPT="$(kept_key)"
    for try in kept configured; do
      if [ "$try" = kept ]; then
        k="$KEPT"
        src="$EARLIER (kept at the last logout)"
      else
        k="$KEY"
        src="security.admin_default_key in $DB_CONFIG"
        [ "$k" != "$KEPT" ] || continue
      fi
      [ -n "$k" ] || continue
      tried_by_workbench "$k" && continue
      REPLY_TEXT="$(connect "$k")"
      case "$REPLY_TEXT" in
        *'"success":true'*)
          CONNECTED=1
          KEY_SOURCE="$src"
          break
          ;;
        # The workbench sends no more keys (or the server locked "admin" out).
        *'Key not sent'* | *'Account locked'*) break ;;
      esac
    done
    ;;
esac
if [ -z "$CONNECTED" ]; then
  KEY_SOURCE="none: the workbench is not connected to it (see the message above)"
  cat >&2 <<MSG
The system database refuses every key of "admin" the workbench has: the one
in $CREDENTIALS, the newest earlier one it kept ($EARLIER)
and the configured one (security.admin_default_key in $DB_CONFIG).
Its data may have been restored from a backup made while "admin" had a key
the workbench no longer keeps, or the key was changed by another client. Open the workbench and connect with the key "admin" has
(or POST /api/system-db/connect with uid=admin and that key); the workbench
keeps it from then on.
MSG
fi

cat <<MSG
Orvane is running (loopback only):
  workbench:        http://127.0.0.1:$WB_PORT/   (browser interface and JSON API under /api/)
  system database:  127.0.0.1:$DB_PORT (wire protocol), user "admin",
                    key under $KEY_SOURCE
  data and logs:    $RUN/  (workbench log: $WB_DATA/workbench.log)
  stop:             Ctrl-C here; the workbench, the services it started and
                    the system database stop (the database flushes first)
MSG
wait "$WB_PID" || true
