#!/usr/bin/env bash
# Runs a command with the one-node Ceph gateway of scripts/ceph.sh and its settings
# (MIRROVANE_TEST_S3_*) in the environment: with-ceph.sh DIR COMMAND [ARGS...]. Starts the
# gateway when it is not running and then stops it afterwards; one that was running stays.
# When it cannot be started, the command runs anyway and the object store's tests skip.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
dir=$(realpath -m "$1")
shift

started=0
if ! "$scripts/ceph.sh" status "$dir"; then
  if "$scripts/ceph.sh" start "$dir"; then
    started=1
  else
    echo "No Ceph gateway could be started: the object store's tests will be skipped" >&2
  fi
fi
if [ -f "$dir/s3.env" ]; then
  set -a
  . "$dir/s3.env"
  set +a
fi
status=0
"$@" || status=$?
if [ "$started" = 1 ]; then "$scripts/ceph.sh" stop "$dir"; fi
exit "$status"
