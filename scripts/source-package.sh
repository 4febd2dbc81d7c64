#!/usr/bin/env bash
# Fetches and unpacks a Debian source package into a folder, once: source-package.sh NAME DIR.
# Prints the unpacked source folder. The cross build compiles some libraries from these,
# since Debian packages them for Linux only.
set -euo pipefail
name=$1
dir=$2
mkdir -p "$dir"

found() { find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | sort | tail -n 1; }
if [ -n "$(found)" ]; then found; exit 0; fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
scripts_dir=$(dirname "$0")
"$scripts_dir/deps.sh" dpkg-dev >&2
# Source lines for the archives the binary packages come from, added once.
if [ ! -f /etc/apt/sources.list.d/mirrovane-src.sources ] && [ ! -f /etc/apt/sources.list.d/mirrovane-src.list ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/mirrovane-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/mirrovane-src.list >/dev/null
  fi
  $sudo apt-get update -qq >&2
fi
# Concurrent callers (two cross builds at once) must not unpack into each other.
exec 9>"$dir/.lock"
flock 9
if [ -z "$(found)" ]; then
  (cd "$dir" && apt-get source -qq "$name" >&2)
fi
found
