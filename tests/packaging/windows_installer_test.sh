#!/usr/bin/env bash
# The Windows installer under wine, as a site would use it: a silent install with a port, an
# upload root and a token writes config.json from them and leaves the service Mirrovane RUNNING
# and answering an upload into that root; a newer installer over it replaces the program, keeps
# the config.json that was edited meanwhile and the photos, and starts the service again with
# that config.json; the uninstaller removes the service, the program and its Programs and
# Features entry and keeps config.json, the photos, the registry of devices and the log.
#
#   tests/packaging/windows_installer_test.sh [SETUP.exe [mirrovane_server.exe]]
#
# The "newer" installer is built here from packaging/windows with another version around a copy
# of the program with bytes appended, so that its replacing the old one shows. Needs a wine
# prefix with a persistent wineserver in which Mirrovane is not installed (see
# scripts/test-windows.sh), makensis and curl.
set -euo pipefail
cd "$(dirname "$0")/../.."

setup=${1:-$(ls dist/Mirrovane-*-Setup.exe 2>/dev/null | tail -n 1)}
exe=${2:-build-windows/mirrovane_server.exe}
[ -f "$setup" ] || { echo "no installer: run scripts/package.sh --windows first" >&2; exit 2; }
[ -n "${WINEPREFIX:-}" ] || { echo "set WINEPREFIX to a prefix with a persistent wineserver" >&2; exit 2; }

service=Mirrovane
program_files="$WINEPREFIX/drive_c/Program Files/Mirrovane"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirrovane'
service_key='HKLM\System\CurrentControlSet\Services\Mirrovane'
if [ -e "$program_files" ] || wine reg query "$service_key" >/dev/null 2>&1; then
  echo "Mirrovane is installed in $WINEPREFIX: the test would remove it" >&2
  exit 2
fi
work=$(mktemp -d -t mirrovane-installer.XXXXXX)
. tests/packaging/checks.sh

# What an install leaves, removed without its uninstaller.
remove_install() {
  wine sc stop "$service" >/dev/null 2>&1 || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
  rm -rf "$program_files"
}
trap 'remove_install; rm -rf "$work"' EXIT

state() { wine sc query "$service" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
wait_for_state() {  # wait_for_state STATE: true once `sc query` shows it, within 30 s
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
registry_value() {  # registry_value KEY NAME: the value's data, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
}
config_value() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8")).get(sys.argv[2], ""))' "$program_files/config.json" "$1"; }
upload() {  # upload PHOTO [CURL OPTIONS...]: the answer's status, then its body
  local photo=$1
  shift
  curl -sS -w '\n%{http_code}' --cacert "$work/tls/ca.pem" "$@" -F project=Site -F device_id=cam-1 -F "file=@$photo" \
    "https://127.0.0.1:$port/upload" || true
}
saved_as_path() {  # the Linux path of the answer's saved_as (a Z:\ path under wine)
  python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("saved_as", ""))' "$1" 2>/dev/null \
    | sed -e 's|^[Zz]:||' -e 's|\\|/|g' || true
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
photos="$work/field photos"
photos_windows=$(winepath -w "$photos")
# Backslashes in the token, as in the path, show that the installer escapes them for JSON.
token='k3y\with\back\slashes'
# HTTPS with a test CA's certificate for 127.0.0.1.
mkdir "$work/tls"
(
  cd "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=Mirrovane test CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out server.csr -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
    -out chain.pem 2>/dev/null
)
tls_cert_windows=$(winepath -w "$work/tls/chain.pem")
tls_key_windows=$(winepath -w "$work/tls/key.pem")

step "settings the server would refuse"
for options in /PORT=0 /PORT=65536 /PORT=50O1 /TOKEN=under-16-chars "/UPLOADROOT=" "/TLSCERT=$tls_cert_windows" \
  "/TLSCERT=$tls_cert_windows /TLSKEY=${tls_key_windows%key.pem}none.pem"; do
  # Word-split on purpose: some cases are two options.
  # shellcheck disable=SC2086
  wine "$setup" /S $options && status=0 || status=$?
  check "$options: status 2, nothing installed" test "$status:$(ls -A "$program_files" 2>/dev/null | wc -l)" = 2:0
  remove_install  # so that one case installing something leaves the next ones and the rest alone
done

step "silent install: $(basename "$setup") /S /PORT=$port /UPLOADROOT=\"$photos_windows\" /TOKEN=... /TLSCERT=... /TLSKEY=..."
# Typed as at an administrator's prompt, the quotes around a folder with a space included: from
# a batch file, since wine would quote and escape arguments given to it one by one.
printf '@"%s" /S /PORT=%s /UPLOADROOT="%s" /TOKEN=%s /TLSCERT="%s" /TLSKEY="%s"\r\n' \
  "$(winepath -w "$(realpath "$setup")")" "$port" "$photos_windows" "$token" "$tls_cert_windows" "$tls_key_windows" \
  >"$work/install.bat"
install_started=$(date +%s.%N)
wine cmd /c "$(winepath -w "$work/install.bat")" && status=0 || status=$?
echo "    silent install took $(python3 -c "print(round($(date +%s.%N) - $install_started, 1))") s"
check "the installer exits 0" test "$status" = 0
check "the program is in Program Files\\Mirrovane" cmp -s "$exe" "$program_files/mirrovane_server.exe"
check "Uninstall.exe is written" test -f "$program_files/Uninstall.exe"
check "config.json has the upload root" test "$(config_value upload_root)" = "$photos_windows"
check "config.json has the port" test "$(config_value port)" = "$port"
check "config.json has the token" test "$(config_value upload_token)" = "$token"
check "config.json has the TLS files" test "$(config_value tls_cert_file)|$(config_value tls_key_file)" = \
  "$tls_cert_windows|$tls_key_windows"
check "the service starts automatically" test "$(registry_value "$service_key" Start)" = 0x2
check "the service runs the installed program" \
  test "$(registry_value "$service_key" ImagePath)" = "\"C:\\Program Files\\Mirrovane\\mirrovane_server.exe\""
check "the service is RUNNING" wait_for_state RUNNING
for row in "DisplayName|Mirrovane photo server" "DisplayVersion|0.1.0" "Publisher|Mirrovane" \
  "InstallLocation|C:\\Program Files\\Mirrovane" "UninstallString|\"C:\\Program Files\\Mirrovane\\Uninstall.exe\"" \
  "QuietUninstallString|\"C:\\Program Files\\Mirrovane\\Uninstall.exe\" /S"; do
  check "Programs and Features: ${row%%|*} is ${row#*|}" test "$(registry_value "$uninstall_key" "${row%%|*}")" = "${row#*|}"
done

step "uploads to the installed service"
head -c 100000 /dev/urandom >"$work/photo.jpg"
answer=$(upload "$work/photo.jpg")
check "an upload without the token is answered 401" test "${answer##*$'\n'}" = 401
answer=$(upload "$work/photo.jpg" -H "Authorization: Bearer $token")
echo "    ${answer//$'\n'/ }"
check "an upload with the token is answered 200" test "${answer##*$'\n'}" = 200
saved=$(saved_as_path "${answer%$'\n'*}")
check "plain HTTP gets no answer on the HTTPS port" \
  test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" = 000
check "the photo lands in the upload root, whole" bash -c '[ "${1#"$2"/Site/}" != "$1" ] && cmp -s "$1" "$3"' _ "$saved" "$photos" "$work/photo.jpg"

step "upgrade: a newer installer over it, after config.json was edited"
# An administrator's edit: metrics on, which the restarted service must then serve.
python3 - "$program_files/config.json" <<'EOF'
import json, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
config["metrics"] = True
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(config, indent=4) + "\n")
EOF
cp "$program_files/config.json" "$work/config.edited.json"
cp "$exe" "$work/newer.exe"
echo "a newer build" >>"$work/newer.exe"
makensis -V1 -DVERSION=9.9.9 -DSERVER_EXE="$work/newer.exe" -DOUTFILE="$work/Mirrovane-9.9.9-Setup.exe" \
  packaging/windows/mirrovane.nsi
# Other settings on its command line, one of them refused: an upgrade must ignore them for the
# config.json there.
wine "$work/Mirrovane-9.9.9-Setup.exe" /S /PORT=1 /UPLOADROOT=elsewhere /TOKEN=short && status=0 || status=$?
check "the newer installer exits 0" test "$status" = 0
check "the program is replaced" cmp -s "$work/newer.exe" "$program_files/mirrovane_server.exe"
check "no copy of the program is left beside it" test ! -e "$program_files/mirrovane_server.exe.new"
check "the edited config.json is kept" cmp -s "$work/config.edited.json" "$program_files/config.json"
check "the photo is kept" cmp -s "$saved" "$work/photo.jpg"
check "the service is RUNNING again" wait_for_state RUNNING
check "the service reads the kept config.json (metrics served)" \
  test "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/tls/ca.pem" "https://127.0.0.1:$port/metrics")" = 200
check "Programs and Features shows the new version" test "$(registry_value "$uninstall_key" DisplayVersion)" = 9.9.9
answer=$(upload "$work/photo.jpg" -H "Authorization: Bearer $token")
check "an upload after the upgrade is answered 200" test "${answer##*$'\n'}" = 200

step "silent uninstall"
wine "$program_files/Uninstall.exe" /S
# It returns at once and goes on from a copy of itself in the temporary folder.
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ ! -e "$program_files/Uninstall.exe" ] && ! wine reg query "$service_key" >/dev/null 2>&1 && break
  sleep 0.2
done
check "the service is gone" bash -c '! wine reg query "$1" >/dev/null 2>&1' _ "$service_key"
check "nothing answers on the port" bash -c '! curl -s -o /dev/null "http://127.0.0.1:$1/health"' _ "$port"
check "the Programs and Features entry is gone" bash -c '! wine reg query "$1" >/dev/null 2>&1' _ "$uninstall_key"
check "the program is gone" test ! -e "$program_files/mirrovane_server.exe"
check "Uninstall.exe is gone" test ! -e "$program_files/Uninstall.exe"
check "config.json is kept" cmp -s "$work/config.edited.json" "$program_files/config.json"
check "the photo is kept" cmp -s "$saved" "$work/photo.jpg"
check "users.json is kept" grep -q cam-1 "$program_files/users.json"
check "the retry records are kept" test -f "$program_files/idempotency.sqlite3"
check "the log is kept" grep -q "POST /upload" "$program_files/logs/mirrovane_server.log"

step "done"
summary windows_installer_test
