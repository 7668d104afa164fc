#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
# Idempotent and quiet when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libgtest-dev libgmock-dev
  libssl-dev openssl libyaml-dev libargon2-dev argon2 zlib1g-dev libzstd-dev wabt
  libbenchmark-dev python3 python3-pymongo procps psmisc tar zstd
  chromium chromium-driver python3-selenium
  clang-19 libclang-rt-19-dev
)
# Peers measured side by side by `make bench` (scripts/install-deps.sh --bench).
BENCH_PACKAGES=(wrk nginx-light redis-server postgresql librocksdb-dev hyperfine)
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=("${BENCH_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
