#!/usr/bin/env bash
# Builds the installable packages into dist/ from a checkout: the Debian package
# (dist/mirrovane_<version>_amd64.deb) and the Windows installer (dist/Mirrovane-<version>-Setup.exe).
#
#   scripts/package.sh [--deb | --windows]    # both by default
#
# JOBS sets the Linux build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
mkdir -p dist

# The Debian package, through CPack, from a build folder of its own: Release, no tests, with
# Debian's hardening flags (dpkg-buildflags), which CMake takes from the environment when it
# first configures the folder and keeps for later builds in it.
build_deb() {
  scripts/deps.sh dpkg-dev
  local build=build-package
  (
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIRROVANE_TESTS=OFF -DMIRROVANE_DEB_PACKAGE=ON
  )
  cmake --build "$build" --target mirrovane_server -j "$jobs"
  rm -f dist/mirrovane_*.deb
  (cd "$build" && cpack -G DEB)
  mv "$build"/mirrovane_*_amd64.deb dist/
  ls -l dist/mirrovane_*_amd64.deb
}

# The Windows installer: NSIS (a 64-bit installer) around the cross build's
# mirrovane_server.exe, with the version CMake gave that build.
build_windows() {
  scripts/deps.sh nsis
  scripts/build-windows.sh
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
  [ -n "$version" ] || { echo "no project version in build-windows/CMakeCache.txt" >&2; exit 1; }
  rm -f dist/Mirrovane-*-Setup.exe
  makensis -V2 -DVERSION="$version" -DSERVER_EXE="$PWD/build-windows/mirrovane_server.exe" \
    -DOUTFILE="$PWD/dist/Mirrovane-$version-Setup.exe" packaging/windows/mirrovane.nsi
  ls -l "dist/Mirrovane-$version-Setup.exe"
}

case "${1:-}" in
  "") build_deb; build_windows ;;
  --deb) build_deb ;;
  --windows) build_windows ;;
  *) echo "usage: scripts/package.sh [--deb | --windows]" >&2; exit 2 ;;
esac
