#!/usr/bin/env bash
# The object store's ceiling: 8 writers doing PutObject straight to the one-node Ceph gateway
# of scripts/ceph.sh, 100 KiB and 4 MiB objects; see bench/README.md.
# Usage: bench/s3_probe.sh [--sizes 100k,4m] [--writers 8] [--duration 10]
# Uses a gateway that is already running (build/ceph), or starts one and stops it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target mirrovane_s3_probe -j "$(nproc)"

if ! scripts/ceph.sh status build/ceph; then
  scripts/ceph.sh start build/ceph
  trap 'scripts/ceph.sh stop build/ceph' EXIT
fi
set -a
. build/ceph/s3.env
set +a
build/mirrovane_s3_probe "$@"
