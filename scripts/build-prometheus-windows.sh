#!/usr/bin/env bash
# Cross-builds prometheus-cpp's core for the Windows build from Debian's source package, which
# Debian packages for Linux only: the metric types and the text format, without its HTTP
# server, push or compression. Prints the install folder (lib/cmake/prometheus-cpp for
# find_package); built once per machine and Debian version (scripts/mingw-cache.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/mingw-cache.sh

build() {
  local source=$1 out=$2
  scripts/deps.sh g++-mingw-w64-x86-64-posix cmake make >&2
  # Its package files locate the library from their own folder, so the install can move.
  cmake -S "$source" -B "$out.build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF >/dev/null
  cmake --build "$out.build" -j 2 >/dev/null
  cmake --install "$out.build" >/dev/null
  rm -rf "$out.build"
}

mingw_cached prometheus-cpp build
