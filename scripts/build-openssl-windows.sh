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
  local work=$out.build
  mkdir -p "$work"
  # libcrypto keeps the folders it reads openssl.cnf and loads modules from. Left to the
  # prefix they would name this machine's build folder, which on Windows is a path on the
  # current drive that any user may create; OpenSSL's own Windows defaults are folders only
  # administrators can write (its Configure takes a Windows openssldir as relative to the
  # prefix, hence the ".."). Hence no `make install`: the files are copied out below.
  (cd "$work" && "$source/Configure" mingw64 no-shared no-tests \
    --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="C:/Program Files/OpenSSL" --openssldir="../Common Files/SSL" \
    >configure.log 2>&1) || { tail -n 30 "$work/configure.log" >&2; return 1; }
  # Libraries and headers only: no DLLs, no tests, no openssl program, no manual.
  make -C "$work" -j 2 build_libs >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; return 1; }
  mkdir -p "$out/lib" "$out/include/openssl"
  cp "$source"/include/openssl/*.h "$work"/include/openssl/*.h "$out/include/openssl/"
  cp "$work/libssl.a" "$work/libcrypto.a" "$out/lib/"
  rm -rf "$out.build"
}

mingw_cached openssl build
