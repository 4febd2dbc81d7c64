#!/usr/bin/env bash
# Upload benchmark of the built server; see bench/README.md.
# Usage: bench/run.sh [--sizes 100k,4m,32m | --registry [0,1000,100000]] [--conns 8] [--duration 10]
#                     [--server build/mirrovane_server]
set -euo pipefail

if ! command -v wrk >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
fi

exec python3 "$(dirname "$0")/bench.py" "$@"
