#!/usr/bin/env bash
# Upload benchmark of the built server; see bench/README.md.
# Usage: bench/run.sh [--sizes 100k,4m,32m | --registry [0,1000,100000]] [--conns 8] [--duration 10]
#                     [--server build/mirrovane_server]
set -euo pipefail

"$(dirname "$0")/../scripts/deps.sh" wrk python3
exec python3 "$(dirname "$0")/bench.py" "$@"
