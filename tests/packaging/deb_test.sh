#!/usr/bin/env bash
# Installs dist/mirrovane_*.deb into a pristine Debian 12 root made with debootstrap, as a site
# would with apt-get, and checks what the package promises: its user, files and folders, a unit
# that systemd-analyze accepts, the program started as that unit starts it answering an upload
# into /var/lib/mirrovane, `apt-get remove` keeping the photos, `apt-get purge` removing what
# the README says and nothing more. Lintian runs on the package first; an error fails the test.
#
#   tests/packaging/deb_test.sh [PACKAGE.deb]
#
# Needs root (chroot, mounts). The debootstrap tarball and the packages apt fetches are kept in
# MIRROVANE_DEB_TEST_CACHE (default ~/.cache/mirrovane), so later runs download only the index.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=${1:-$(ls dist/mirrovane_*_amd64.deb 2>/dev/null | tail -n 1)}
[ -f "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 2; }
deb=$(realpath "$deb")
[ "$(id -u)" -eq 0 ] || { echo "deb_test.sh needs root (chroot and mounts)" >&2; exit 2; }

cache=$(realpath -m "${MIRROVANE_DEB_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mirrovane}")
# systemd in the root, as on any Debian 12 server: its systemd-analyze verifies the unit, and
# the maintainer scripts meet an installed but not running systemd, as in any chroot.
debootstrap_args=(--variant=minbase --include=systemd bookworm)
tarball=$cache/bookworm-minbase-systemd.tgz
. tests/packaging/checks.sh
in_root() { chroot "$root" "$@"; }

missing=()
for tool in debootstrap lintian curl; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "lintian"
lintian_out=$(lintian --fail-on none "$deb" 2>&1 || true)
echo "$lintian_out" | sed 's/^/    /'
check "lintian reports no error" bash -c '! grep -q "^E: " <<<"$1"' _ "$lintian_out"

step "Debian 12 root"
mkdir -p "$cache/apt-archives/partial"
if [ ! -f "$tarball" ]; then
  work=$(mktemp -d /var/tmp/mirrovane-debootstrap.XXXXXX)
  debootstrap --make-tarball="$tarball.part" "${debootstrap_args[@]}" "$work" >/dev/null
  rm -rf "$work"
  mv "$tarball.part" "$tarball"
fi
root=$(mktemp -d /var/tmp/mirrovane-deb-root.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  for mount in var/cache/apt/archives proc; do umount "$root/$mount" 2>/dev/null || true; done
  rm -rf --one-file-system "$root" "$root.server-out"
}
trap cleanup EXIT
debootstrap --unpack-tarball="$tarball" "${debootstrap_args[@]}" "$root" >/dev/null
chmod 0755 "$root"  # mktemp's 0700 would keep every user but root out of the whole root
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A Debian 12 installation also follows its release's updates and security fixes: the libraries
# a package was built against may be newer than the release's first ones.
mirror=$(awk '$1 == "deb" { print $2; exit }' "$root/etc/apt/sources.list")
printf 'deb %s bookworm-updates main\ndeb %s-security bookworm-security main\n' "$mirror" "$mirror" \
  >>"$root/etc/apt/sources.list"
mount -t proc proc "$root/proc"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"

step "apt-get install ./dist/$(basename "$deb")"
mkdir -p "$root/root/dist"
cp "$deb" "$root/root/dist/"
in_root apt-get update -qq
in_root sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./dist/$(basename "$deb")" \
  >"$root/root/install.log" 2>&1 || { cat "$root/root/install.log"; exit 1; }
grep -i "mirrovane\|^E: \|^W: " "$root/root/install.log" | sed 's/^/    /' || true

owner() { in_root stat -c %U:%G "$1"; }  # by the root's own user names
check "the program is /usr/sbin/mirrovane_server" test -x "$root/usr/sbin/mirrovane_server"
check "mirrovane is a system user" bash -c '[ "$(chroot "$1" id -u mirrovane)" -lt 1000 ]' _ "$root"
check "config.json is a conffile" bash -c 'chroot "$1" dpkg-query -W -f="\${Conffiles}" mirrovane | grep -q "^ /etc/mirrovane/config.json "' _ "$root"
check "config.json is readable by the server only" test "$(in_root stat -c %a:%U:%G /etc/mirrovane/config.json)" = 640:root:mirrovane
for folder in /var/lib/mirrovane /var/lib/mirrovane/photos /var/log/mirrovane; do
  check "$folder belongs to mirrovane" test "$(owner "$folder")" = mirrovane:mirrovane
done
check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/mirrovane.service"
verify_out=$(in_root systemd-analyze verify /lib/systemd/system/mirrovane.service 2>&1) && verified=yes || verified=no
[ -z "$verify_out" ] || echo "$verify_out" | sed 's/^/    /'
check "systemd-analyze verify is clean" test "$verified:$verify_out" = "yes:"

step "the program started as its unit starts it"
unit=$root/lib/systemd/system/mirrovane.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Another port than the default, in case a server runs on this machine; an edit like an
# administrator's, which also shows that this config.json is the one read.
sed -i "s/\"port\": 5001/\"port\": $port/" "$root/etc/mirrovane/config.json"
grep -q "\"port\": $port" "$root/etc/mirrovane/config.json" || { echo "config.json has no \"port\": 5001 to change" >&2; exit 1; }
environment=()
while read -r assignment; do environment+=("$assignment"); done < <(unit_value Environment)
# A container's root may not raise its hard limit of open files as systemd would: the unit's
# figure, or the most this process may set.
nofile=$(unit_value LimitNOFILE)
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$nofile" ]; then nofile=$hard; fi
# ProtectSystem=strict, ReadWritePaths= and PrivateTmp= as systemd makes them: the root read-only
# in a mount namespace of the server's own, but for the unit's writable paths and a fresh /tmp.
# LimitNOFILE=, the user, its group, NoNewPrivileges=, the environment and WorkingDirectory=
# follow.
sandbox="set -e
for path in $(unit_value ReadWritePaths); do mount --bind \"$root\$path\" \"$root\$path\"; done
mount --rbind \"$root\" \"$root\"
mount -o remount,bind,ro \"$root\"
mount -t tmpfs tmpfs \"$root/tmp\"
exec chroot \"$root\" prlimit --nofile=$nofile setpriv --reuid=$(unit_value User) --regid=$(unit_value Group) --init-groups --no-new-privs \\
  env -i ${environment[*]} sh -c 'cd $(unit_value WorkingDirectory) && exec $(unit_value ExecStart)'"
unshare --mount --propagation private sh -c "$sandbox" >"$root.server-out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$root.server-out" | sed 's/^/    /'
rm -f "$root.server-out"
head -c 100000 /dev/urandom >"$root/root/photo.jpg"
answer=$(curl -sS -F project=Site -F device_id=cam-1 -F file=@"$root/root/photo.jpg" "http://127.0.0.1:$port/upload" || true)
echo "    $answer"
saved=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("saved_as", ""))' "$answer" 2>/dev/null || true)
check "the upload is answered with a photo below /var/lib/mirrovane/photos" test "${saved#/var/lib/mirrovane/photos/Site/}" != "$saved"
check "the photo is stored whole" cmp -s "$root/root/photo.jpg" "$root$saved"
check "the photo belongs to mirrovane" test "$(owner "$saved")" = mirrovane:mirrovane
check "users.json is in /var/lib/mirrovane" grep -q cam-1 "$root/var/lib/mirrovane/users.json"
check "the records are in /var/lib/mirrovane" test -f "$root/var/lib/mirrovane/idempotency.sqlite3"
check "the log is in /var/log/mirrovane" grep -q "POST /upload" "$root/var/log/mirrovane/mirrovane_server.log"
check "nothing is written beside the program" test ! -e "$root/usr/sbin/logs" -a ! -e "$root/usr/sbin/users.json"
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" && stopped=0 || stopped=$?
server_pid=""
check "SIGTERM stops it with status 0" test "$stopped" = 0

step "apt-get remove"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mirrovane >/dev/null
check "the program is gone" test ! -e "$root/usr/sbin/mirrovane_server"
check "the photo stays" cmp -s "$root/root/photo.jpg" "$root$saved"
check "users.json stays" test -f "$root/var/lib/mirrovane/users.json"
check "config.json stays" test -f "$root/etc/mirrovane/config.json"
check "the log stays" test -f "$root/var/log/mirrovane/mirrovane_server.log"

step "apt-get purge"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq mirrovane 2>&1 | sed 's/^/    /'
check "the photo stays" cmp -s "$root/root/photo.jpg" "$root$saved"
check "users.json and the records are gone" test ! -e "$root/var/lib/mirrovane/users.json" -a \
  ! -e "$root/var/lib/mirrovane/idempotency.sqlite3"
check "the log is gone" test ! -e "$root/var/log/mirrovane"
check "config.json is gone" test ! -e "$root/etc/mirrovane"
check "the unit's links are gone" test ! -e "$root/etc/systemd/system/multi-user.target.wants/mirrovane.service"

step "done"
summary deb_test
