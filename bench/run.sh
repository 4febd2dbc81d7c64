#!/usr/bin/env bash
# Upload benchmark of the built server; see bench/README.md.
# Usage: bench/run.sh [--sizes 100k,4m,32m | --registry [0,1000,100000]] [--conns 8] [--duration 10]
#                     [--server build/mirrovane_server]
#        bench/run.sh --descriptors [--nofile 256] [--idle 2000] [--trickle 1000] [--duration 20] [--server ...]
#        bench/run.sh --keyed [--count 100000] [--conns 8] [--duration 10] [--rounds 2] [--server ...]
#        bench/run.sh --resumable [--size 32m] [--rounds 8] [--partials 1000] [--before OLD_SERVER]
#                     [--conns 8] [--duration 10] [--rounds-small 4] [--server ...]
#        bench/run.sh --fleet [--devices 4000,10000] [--photo 256k] [--piece 8k-16k] [--interval 0.1] [--server ...]
#        bench/run.sh --s3 [--sizes 100k,4m] [--conns 8] [--duration 10] [--inflight 64]
#                     [--resumable-size 64m] [--resumable-inflight 16] [--server ...]
#        bench/run.sh --tls [--sizes 4m,100k] [--conns 8] [--duration 10] [--server ...]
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
if [[ "${1:-}" == "--s3" ]]; then
    shift
    # The gateway of scripts/ceph.sh: one already running (its settings in the environment, or
    # build/ceph), or one started for the run.
    cd "$(dirname "$0")/.."
    cmake --build build --target mirrovane_s3_probe mirrovane_server -j "$(nproc)" >/dev/null
    if [[ -n "${MIRROVANE_TEST_S3_ENDPOINT:-}" ]]; then
        python3 bench/s3_bench.py "$@"
    else
        scripts/with-ceph.sh build/ceph python3 bench/s3_bench.py "$@"
    fi
    exit
fi
if [[ "${1:-}" == "--tls" ]]; then
    shift
    "$(dirname "$0")/../scripts/deps.sh" nginx openssl
    exec python3 "$(dirname "$0")/tls.py" "$@"
fi
if [[ "${1:-}" == "--keyed" ]]; then
    shift
    exec python3 "$(dirname "$0")/keyed.py" "$@"
fi
if [[ "${1:-}" == "--resumable" ]]; then
    shift
    exec python3 "$(dirname "$0")/resumable.py" "$@"
fi
exec python3 "$(dirname "$0")/bench.py" "$@"
