#!/usr/bin/env bash
# Cross-builds a static libcurl for the Windows build from Debian's curl source package, with
# Schannel (Windows' own TLS), since Debian packages libcurl for Linux only. Installs the
# library and its headers into DIR (default build-windows/curl) and prints DIR. Builds once:
# a later run finds DIR/lib/libcurl.a and returns at once.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$(realpath -m "${1:-build-windows/curl}")
if [ -f "$prefix/lib/libcurl.a" ]; then echo "$prefix"; exit 0; fi

scripts/deps.sh g++-mingw-w64-x86-64-posix make >&2
mkdir -p "$prefix"
# Two cross builds at once must not configure the same folder together.
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/lib/libcurl.a" ]; then echo "$prefix"; exit 0; fi

source_dir=$(realpath "$(scripts/source-package.sh curl build-windows/sources)")
work="$prefix.build"
rm -rf "$work"
mkdir -p "$work"
echo "Building libcurl for Windows from $(basename "$source_dir") (a few minutes, once)" >&2
# Only HTTP and HTTPS: the object store needs nothing else, and every other protocol left out
# is code the .exe does not carry. No pkg-config, so that nothing of the build machine's own
# libraries is picked up.
(cd "$work" && PKG_CONFIG=false CC=x86_64-w64-mingw32-gcc-posix "$source_dir/configure" \
  --host=x86_64-w64-mingw32 --prefix="$prefix" \
  --with-schannel --disable-shared --enable-static \
  --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
  --without-libpsl --without-librtmp --without-libssh2 \
  --disable-ldap --disable-ldaps --disable-manual --disable-docs \
  --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap --disable-mqtt \
  --disable-pop3 --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-tftp \
  >configure.log 2>&1) || { tail -n 30 "$work/configure.log" >&2; exit 1; }
make -C "$work/lib" -j 2 >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }

mkdir -p "$prefix/lib" "$prefix/include/curl"
cp "$source_dir"/include/curl/*.h "$prefix/include/curl/"
# The library last, so that its presence means the whole install is there.
cp "$work/lib/.libs/libcurl.a" "$prefix/lib/libcurl.a.tmp"
mv "$prefix/lib/libcurl.a.tmp" "$prefix/lib/libcurl.a"
rm -rf "$work"
echo "$prefix"
