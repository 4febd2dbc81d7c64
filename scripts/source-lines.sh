#!/usr/bin/env bash
# Adds source lines for the archives the binary packages come from, once, so that apt can
# name and fetch Debian source packages.
set -euo pipefail
[ -f /etc/apt/sources.list.d/mirrovane-src.sources ] && exit 0
[ -f /etc/apt/sources.list.d/mirrovane-src.list ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    $sudo tee /etc/apt/sources.list.d/mirrovane-src.sources >/dev/null
else
  grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
    $sudo tee /etc/apt/sources.list.d/mirrovane-src.list >/dev/null
fi
$sudo apt-get update -qq >&2
