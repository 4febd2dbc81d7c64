# Sourced by the scripts that cross-build a library for the Windows build. Each library is
# built once per machine, Debian source version and build script, into a folder outside the
# clone:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/mirrovane/mingw/NAME-VERSION-SCRIPT
# (SCRIPT: the start of the build script's SHA-256), so that a fresh clone reuses it, while a
# new Debian version (a security update) or a changed way of building it builds anew.

# mingw_cached NAME BUILD: prints NAME's folder, first calling `BUILD SOURCE OUT` when it does
# not exist yet, with SOURCE the unpacked Debian source and OUT an empty folder to fill.
mingw_cached() {
  local name=$1 build=$2
  scripts/deps.sh dpkg-dev >&2
  scripts/source-lines.sh
  local root=${XDG_CACHE_HOME:-$HOME/.cache}/mirrovane/mingw
  mkdir -p "$root"
  # The version apt-get source would fetch first (the .dsc it names), then the others apt knows
  # of, newest first: a mirror that lacks the security archive still serves the release's.
  local newest version recipe
  recipe=$(sha256sum "scripts/$(basename "$0")" | cut -c 1-8)
  newest=$(apt-get source --print-uris -qq "$name" | sed -n "s/.* ${name}_\(.*\)\.dsc .*/\1/p")
  for version in $newest $(apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV | grep -vxF "$newest"); do
    # Called as a plain command, not in a condition, so that set -e still stops a failed build.
    _mingw_build_version "$name" "$version" "$build" "$root/$name-$version-$recipe"
    if [ -n "$_mingw_prefix" ]; then echo "$_mingw_prefix"; return 0; fi
  done
  echo "No source of $name could be fetched" >&2
  return 1
}

# Sets _mingw_prefix to the built folder, or to nothing when this version's source cannot be
# fetched.
_mingw_build_version() {
  local name=$1 version=$2 build=$3 prefix=$4
  _mingw_prefix=$prefix
  [ -d "$prefix" ] && return 0
  # Two builds at once (two clones, CI and a developer) wait for each other instead of
  # building into the same folder; the second then finds the first one's result.
  exec 9>"$prefix.lock"
  flock 9
  if [ -d "$prefix" ]; then exec 9>&-; return 0; fi
  local work=$prefix.build source
  rm -rf "$work"
  mkdir -p "$work/out"
  if ! source=$(scripts/source-package.sh "$name" "$work/source" "$version") || [ -z "$source" ]; then
    echo "Could not fetch $name $version; trying an older version" >&2
    rm -rf "$work"
    exec 9>&-
    _mingw_prefix=""
    return 0
  fi
  # A failed build stops the whole script (set -e), leaving its folder for a look at the logs.
  "$build" "$(realpath "$source")" "$work/out"
  # The folder appears whole or not at all, so that its presence means a finished build.
  mv "$work/out" "$prefix"
  rm -rf "$work"
  exec 9>&-
}
