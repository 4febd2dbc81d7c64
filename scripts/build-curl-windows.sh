#!/usr/bin/env bash
# Cross-builds a static libcurl for the Windows build from Debian's curl source package, with
# Schannel (Windows' own TLS), since Debian packages libcurl for Linux only. Prints the folder
# it is installed in (include/curl, lib/libcurl.a); built once per machine and Debian version
# (scripts/mingw-cache.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/mingw-cache.sh

build() {
  local source=$1 out=$2 work=$2.build
  scripts/deps.sh g++-mingw-w64-x86-64-posix make >&2
  mkdir -p "$work"
  echo "Building libcurl for Windows from $(basename "$source") (a few minutes, once)" >&2
  # Only HTTP and HTTPS: the object store needs nothing else, and every other protocol left out
  # is code the .exe does not carry. No pkg-config, so that nothing of the build machine's own
  # libraries is picked up.
  (cd "$work" && PKG_CONFIG=false CC=x86_64-w64-mingw32-gcc-posix "$source/configure" \
    --host=x86_64-w64-mingw32 --prefix="$out" \
    --with-schannel --disable-shared --enable-static \
    --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
    --without-libpsl --without-librtmp --without-libssh2 \
    --disable-ldap --disable-ldaps --disable-manual --disable-docs \
    --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap --disable-mqtt \
    --disable-pop3 --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-tftp \
    >configure.log 2>&1) || { tail -n 30 "$work/configure.log" >&2; return 1; }
  make -C "$work/lib" -j 2 >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; return 1; }

  mkdir -p "$out/lib" "$out/include/curl"
  cp "$source"/include/curl/*.h "$out/include/curl/"
  cp "$work/lib/.libs/libcurl.a" "$out/lib/libcurl.a"
  rm -rf "$work"
}

mingw_cached curl build
