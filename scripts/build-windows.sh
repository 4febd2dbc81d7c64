#!/usr/bin/env bash
# Cross-compiles the Windows build with mingw-w64: build-windows/mirrovane_server.exe and,
# with --tests, build-windows/mirrovane_tests.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mingw-w64-x86-64-posix googletest

# The cross compiler sees only the header-only libraries, never the rest of /usr/include.
include=build-windows/include
mkdir -p "$include"
for library in boost nlohmann spdlog fmt; do
  ln -sfn "/usr/include/$library" "$include/$library"
done

# The libraries Debian packages for Linux only, built from its source packages once per machine
# and Debian version, outside the clone (scripts/mingw-cache.sh): SQLite's single file, which
# CMake compiles with the cross compiler, prometheus-cpp's core, libcurl with Schannel, and
# OpenSSL for the HTTPS listener.
sqlite=$(scripts/build-sqlite-windows.sh)
prometheus=$(scripts/build-prometheus-windows.sh)
curl=$(scripts/build-curl-windows.sh)
openssl=$(scripts/build-openssl-windows.sh)

tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMIRROVANE_WERROR=ON -DMIRROVANE_TESTS="$tests" -DMIRROVANE_LIBRARY_INCLUDE="$PWD/$include" \
  -DMIRROVANE_SQLITE_SOURCE="$sqlite" -Dprometheus-cpp_DIR="$prometheus/lib/cmake/prometheus-cpp" \
  -DMIRROVANE_CURL_ROOT="$curl" -DMIRROVANE_OPENSSL_ROOT="$openssl"
cmake --build build-windows -j "$(nproc)"
