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

# libcurl is built from source once and then found in build-windows/curl.
curl=$(scripts/build-curl-windows.sh build-windows/curl)

tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMIRROVANE_WERROR=ON -DMIRROVANE_TESTS="$tests" -DMIRROVANE_LIBRARY_INCLUDE="$PWD/$include" -DMIRROVANE_CURL_ROOT="$curl"
cmake --build build-windows -j "$(nproc)"
