#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the suite.
# With --sanitize the suite is built and run with AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
options=(-DCMAKE_BUILD_TYPE=Release -DMIRROVANE_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  # The sanitizers make g++ issue false -Wmaybe-uninitialized warnings; the plain build
  # above is the one that holds warnings as errors.
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRROVANE_WERROR=OFF -DMIRROVANE_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

# nginx balances two servers in the tests of a shared bucket; the openssl command makes the
# test CA of the HTTPS tests; Node and npm run the real resumable-upload clients. A Node.js already installed from elsewhere brings its own npm,
# which Debian's npm package would conflict with.
client_packages=(nodejs npm)
command -v node >/dev/null && command -v npm >/dev/null && client_packages=()
scripts/deps.sh nginx openssl "${client_packages[@]}"
# The clients' packages, exactly as locked; again only when the lock file changed since.
if [ ! tests/clients/node_modules/.package-lock.json -nt tests/clients/package-lock.json ]; then
  (cd tests/clients && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
cmake -S . -B "$build" "${options[@]}"
cmake --build "$build" -j "$(nproc)"
# The object store's tests talk to a one-node Ceph gateway, started for the run.
cd "$build"
../scripts/with-ceph.sh ceph ctest --output-on-failure -j "$(nproc)"
