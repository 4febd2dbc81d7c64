#!/usr/bin/env bash
# Builds the Windows executable and its unit tests with mingw-w64 and runs them under wine:
# the unit tests as a Windows program, then the end-to-end suite of the Linux build against
# mirrovane_server.exe, the program as a service, and its installer (built here with
# scripts/package.sh --windows) installed, upgraded and removed. Needs the Linux build of
# scripts/test.sh (build/mirrovane_tests).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh wine wine64
scripts/build-windows.sh --tests
[ -x build/mirrovane_tests ] || scripts/test.sh

# A fresh wine prefix for each run, so nothing of an earlier run is reused.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/mirrovane-wine.XXXXXX)
export WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init >/dev/null 2>&1
# One wineserver for the whole run, started once the prefix exists (earlier, two service
# managers would run): a service needs one that outlives each wine command, and a server
# started while the last one was shutting down could end before it listened.
wineserver -w
wineserver -p >/dev/null 2>&1

echo "== unit tests, Windows build (the object store's against a one-node Ceph gateway)"
scripts/with-ceph.sh build/ceph bash -c 'wine build-windows/mirrovane_tests.exe 2>/dev/null'
end_to_end='StartUp.*:UploadTest.*:Platform.*:Metrics.*:ObjectStoreUpload.*:SharedBucket*:ResumableUpload.*:*ResumableClient*'
echo "== end-to-end tests against build-windows/mirrovane_server.exe (the object store's against the gateway)"
MIRROVANE_TEST_SERVER="$PWD/build-windows/mirrovane_server.exe" scripts/with-ceph.sh build/ceph \
  build/mirrovane_tests --gtest_filter="$end_to_end:Https.*"
echo "== the same end-to-end tests over TLS"
MIRROVANE_TEST_TLS=1 MIRROVANE_TEST_SERVER="$PWD/build-windows/mirrovane_server.exe" scripts/with-ceph.sh build/ceph \
  build/mirrovane_tests --gtest_filter="$end_to_end"

echo "== mirrovane_server.exe as a Windows service"
tests/ops/windows_service_test.sh build-windows/mirrovane_server.exe

echo "== the installer: install, upgrade, uninstall"
scripts/package.sh --windows
tests/packaging/windows_installer_test.sh
