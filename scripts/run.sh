#!/usr/bin/env bash
# Starts the database server in the foreground with working defaults:
# loopback only, data, log and configuration under ./run/orvane/.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
case "$BUILD_DIR" in /*) BIN="$BUILD_DIR/orvane" ;; *) BIN="$ROOT/$BUILD_DIR/orvane" ;; esac
if [ ! -x "$BIN" ]; then
  echo "no server program at $BIN: run 'make build' first" >&2
  exit 1
fi
DATA="$ROOT/run/orvane"
mkdir -p "$DATA"
CONFIG="$DATA/config.yaml"
if [ ! -f "$CONFIG" ]; then
  # The first admin user gets a key of its own instead of the publicly
  # known built-in one.
  KEY="$(head -c 32 /dev/urandom | base64 -w0)"
  umask 077
  sed -e "s#@BASE_DIR@#$DATA#g" -e "s#@ADMIN_KEY@#$KEY#g" \
    "$ROOT/scripts/default-config.yaml" > "$CONFIG"
fi
ADDRESS="$(sed -n 's/^address: *"\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$CONFIG" | head -n1)"
PORT="$(sed -n 's/^port: *\([0-9]*\)$/\1/p' "$CONFIG" | head -n1)"
cat <<MSG
orvane: database server on ${ADDRESS}:${PORT} (wire protocol, plain TCP)
  data and configuration: $DATA
  log:                    $DATA/orvane.log   (tail -f it to follow the server)
  connect:                user "admin"; its key is security.admin_default_key
                          in $CONFIG (used when the data directory is new)
  stop:                   Ctrl-C here (or: kill -TERM <pid>); the server flushes
                          its data and exits
MSG
cd "$DATA"
exec "$BIN"
