#!/usr/bin/env bash
# Builds the installable packages into dist/ from a checkout: the Debian package
# (dist/mirrovane_<version>_amd64.deb). JOBS sets the build's parallel jobs (default: all cores).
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

build_deb
# The Windows installer (NSIS, from the cross build) is to be built here as well; until then
# this script makes the Debian package alone.
