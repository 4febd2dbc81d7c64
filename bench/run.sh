#!/usr/bin/env bash
# Upload benchmark of the built server; see bench/README.md.
# Usage: bench/run.sh [--sizes 100k,4m,32m | --registry [0,1000,100000]] [--conns 8] [--duration 10]
#                     [--server build/mirrovane_server]
#        bench/run.sh --descriptors [--nofile 256] [--idle 2000] [--trickle 1000] [--duration 20] [--server ...]
#        bench/run.sh --keyed [--count 100000] [--conns 8] [--duration 10] [--rounds 2] [--server ...]
#        bench/run.sh --fleet [--devices 4000,10000] [--photo 256k] [--piece 8k-16k] [--interval 0.1] [--server ...]
set -euo pipefail

if [[ "${1:-}" == "--descriptors" ]]; then
    shift
    "$(dirname "$0")/../scripts/deps.sh" python3
    exec python3 "$(dirname "$0")/descriptors.py" "$@"
fi

if [[ "${1:-}" == "--fleet" ]]; then
    shift
    "$(dirname "$0")/../scripts/deps.sh" python3
    exec python3 "$(dirname "$0")/fleet.py" "$@"
fi

"$(dirname "$0")/../scripts/deps.sh" wrk python3
if [[ "${1:-}" == "--keyed" ]]; then
    shift
    exec python3 "$(dirname "$0")/keyed.py" "$@"
fi
exec python3 "$(dirname "$0")/bench.py" "$@"
