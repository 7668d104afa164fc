#!/usr/bin/env bash
# Starts the system with working defaults on loopback, data under ./run/.
set -euo pipefail
BUILD_DIR="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -x "$BUILD_DIR/orvane" ]; then
  echo "built: $(ls "$BUILD_DIR" | grep -E '^(orvane|orvctl|workbench)$' | tr '\n' ' ')"
  echo "the database server does not exist yet; nothing to start"
  exit 0
fi
DATA="$ROOT/run/orvane"
mkdir -p "$DATA"
if [ ! -f "$DATA/config.yaml" ]; then
  sed "s#@BASE_DIR@#$DATA#" "$ROOT/scripts/default-config.yaml" > "$DATA/config.yaml"
fi
cd "$DATA"
echo "orvane: 127.0.0.1, data in $DATA, log in $DATA/orvane.log"
exec "$ROOT/$BUILD_DIR/orvane"
