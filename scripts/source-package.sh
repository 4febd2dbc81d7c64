#!/usr/bin/env bash
# Fetches and unpacks a Debian source package into a folder, once: source-package.sh NAME DIR
# [VERSION], the newest version apt knows of unless VERSION names one. Prints the unpacked
# source folder. The cross build compiles some libraries from these,
# since Debian packages them for Linux only.
set -euo pipefail
name=$1
dir=$2
version=${3:-}
mkdir -p "$dir"

found() { find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | sort | tail -n 1; }
if [ -n "$(found)" ]; then found; exit 0; fi

scripts_dir=$(dirname "$0")
"$scripts_dir/deps.sh" dpkg-dev >&2
"$scripts_dir/source-lines.sh"
# Concurrent callers (two cross builds at once) must not unpack into each other.
exec 9>"$dir/.lock"
flock 9
if [ -z "$(found)" ]; then
  (cd "$dir" && apt-get source -qq "$name${version:+=$version}" >&2)
fi
found
