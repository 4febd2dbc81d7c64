#!/usr/bin/env bash
# Cross-compiles the Windows build with mingw-w64: build-windows/mirrovane_server.exe and,
# with --tests, build-windows/mirrovane_tests.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mingw-w64-x86-64-posix googletest tcl

# SQLite as one C file, made from Debian's source package once (its configure needs tcl);
# CMake compiles it with the cross compiler and keeps the object for later builds.
sqlite=build-windows/sqlite3
if [ ! -f "$sqlite/sqlite3.c" ]; then
  source=$(scripts/source-package.sh sqlite3 build-windows/sources)
  (cd "$source" && ./configure >/dev/null && make sqlite3.c >/dev/null)
  mkdir -p "$sqlite"
  cp "$source/sqlite3.c" "$source/sqlite3.h" "$sqlite/"
fi

# The cross compiler sees only the header-only libraries, never the rest of /usr/include.
include=build-windows/include
mkdir -p "$include"
for library in boost nlohmann spdlog fmt; do
  ln -sfn "/usr/include/$library" "$include/$library"
done

# prometheus-cpp's core, which Debian packages for Linux only, built once from Debian's source
# package: the metric types and the text format, without its HTTP server, push or compression.
prometheus=build-windows/prometheus-cpp
if [ ! -f "$prometheus/lib/libprometheus-cpp-core.a" ]; then
  source=$(scripts/source-package.sh prometheus-cpp build-windows/sources)
  cmake -S "$source" -B build-windows/prometheus-cpp-build -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$prometheus" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF >/dev/null
  cmake --build build-windows/prometheus-cpp-build -j 2 >/dev/null
  cmake --install build-windows/prometheus-cpp-build >/dev/null
fi

# libcurl is built from source once and then found in build-windows/curl.
curl=$(scripts/build-curl-windows.sh build-windows/curl)

tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMIRROVANE_WERROR=ON -DMIRROVANE_TESTS="$tests" -DMIRROVANE_LIBRARY_INCLUDE="$PWD/$include" \
  -DMIRROVANE_SQLITE_SOURCE="$PWD/$sqlite" \
  -Dprometheus-cpp_DIR="$PWD/$prometheus/lib/cmake/prometheus-cpp" -DMIRROVANE_CURL_ROOT="$curl"
cmake --build build-windows -j "$(nproc)"
