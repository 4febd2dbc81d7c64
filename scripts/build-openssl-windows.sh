#!/usr/bin/env bash
# Cross-builds static OpenSSL (libssl, libcrypto) for the Windows build from Debian's openssl
# source package, since Debian packages it for Linux only; the HTTPS listener needs it there
# as well. Prints the folder it is installed in (include/, lib/); built once per machine and
# Debian version (scripts/mingw-cache.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/mingw-cache.sh

build() {
  local source=$1 out=$2
  scripts/deps.sh g++-mingw-w64-x86-64-posix make perl >&2
  echo "Building OpenSSL for Windows from $(basename "$source") (several minutes, once)" >&2
  mkdir -p "$out.build"
  # Libraries and headers only: no DLLs, no tests; the openssl program and the manual are
  # never built (3.0 has no no-docs).
  (cd "$out.build" && "$source/Configure" mingw64 no-shared no-tests \
    --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$out" --libdir=lib \
    >configure.log 2>&1) || { tail -n 30 "$out.build/configure.log" >&2; return 1; }
  make -C "$out.build" -j 2 build_libs >"$out.build/make.log" 2>&1 ||
    { tail -n 30 "$out.build/make.log" >&2; return 1; }
  make -C "$out.build" install_dev >>"$out.build/make.log" 2>&1 ||
    { tail -n 30 "$out.build/make.log" >&2; return 1; }
  rm -rf "$out.build"
}

mingw_cached openssl build
