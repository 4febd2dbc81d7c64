#!/usr/bin/env bash
# The Windows build as a service under wine's service manager: registered, started, serving an
# upload from its own folder, stopped during another upload within the stop's bound with exit
# code 0, then a start that fails on its
# configuration and shows a service-specific exit code. Takes the .exe; needs a wine prefix
# with a persistent wineserver (see scripts/test-windows.sh).
set -euo pipefail
exe=$1
service=MirrovaneTest
base=$(mktemp -d /tmp/mirrovane-service.XXXXXX)
cleanup() {
  wine sc stop "$service" >/dev/null 2>&1 || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  rm -rf "$base"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$exe" "$base/mirrovane_server.exe"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"upload_root\": \"photos\", \"port\": $port}" > "$base/config.json"

# One field of `sc query`: STATE gives its name (RUNNING), the exit codes their number.
query() { wine sc query "$service" 2>/dev/null | tr -d '\r' | awk -v field="$1" '$1 == field { print ($1 == "STATE" ? $4 : $3) }'; }
wait_for_state() {
  for _ in $(seq 1 150); do
    [ "$(query STATE)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "service not $1 after 30 s (state: $(query STATE))"
}

wine sc create "$service" binPath= "$(winepath -w "$base/mirrovane_server.exe")" start= demand >/dev/null
wine sc start "$service" >/dev/null
wait_for_state RUNNING
echo "service RUNNING"

head -c 5000 /dev/urandom > "$base/photo.jpg"
answer=$(curl -sS -F project=P -F device_id=D -F "file=@$base/photo.jpg" "http://127.0.0.1:$port/upload")
saved_as=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["saved_as"])')
# The relative upload root is taken from the executable's folder, not the service's C:\windows.
stored="$base/${saved_as//\\//}"
cmp -s "$stored" "$base/photo.jpg" || fail "upload answered $answer; $stored does not hold the photo"
echo "upload stored under the executable's folder: $saved_as"
grep -q "UPLOAD_ROOT resolves to " "$base/logs/mirrovane_server.log" || fail "resolved upload root not logged"

# A stop while an upload is still arriving: the upload gets the drain time (10 s), then its
# answer, and the service reports STOPPED within the drain time and 5 s.
head -c 20000000 /dev/urandom > "$base/large.jpg"
curl -sS -o /dev/null -w '%{http_code}' --limit-rate 200k -F project=P -F device_id=D \
  -F "file=@$base/large.jpg" "http://127.0.0.1:$port/upload" > "$base/slow-status" 2>/dev/null &
slow=$!
sleep 1
stop_sent=$(date +%s.%N)
wine sc stop "$service" >/dev/null
wait_for_state STOPPED
took=$(python3 -c "print(round($(date +%s.%N) - $stop_sent, 1))")
python3 -c "import sys; sys.exit(0 if $took <= 15 else 1)" || fail "STOPPED $took s after sc stop, past 15 s"
wait "$slow" || true
[ "$(cat "$base/slow-status")" = 503 ] || fail "the upload in flight was answered $(cat "$base/slow-status"), not 503"
[ "$(query WIN32_EXIT_CODE)" = 0 ] || fail "stopped with WIN32_EXIT_CODE $(query WIN32_EXIT_CODE)"
grep -q "| INFO | mirrovane | Server stopped" "$base/logs/mirrovane_server.log" || fail "no Server stopped in the log"
echo "service STOPPED $took s after sc stop during an upload (answered 503), exit code 0, Server stopped logged"

echo '{"port": 1}' > "$base/config.json"
wine sc start "$service" >/dev/null 2>&1 || true
wait_for_state STOPPED
[ "$(query WIN32_EXIT_CODE)" = 1066 ] || fail "bad config: WIN32_EXIT_CODE $(query WIN32_EXIT_CODE), not 1066"
[ "$(query SERVICE_EXIT_CODE)" = 1 ] || fail "bad config: SERVICE_EXIT_CODE $(query SERVICE_EXIT_CODE), not 1"
grep -q 'config.json: "upload_root" is missing' "$base/startup-error.log" || fail "no trace in startup-error.log"
echo "bad config: WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE 1, reason in startup-error.log"

wine sc delete "$service" >/dev/null
wine sc query "$service" >/dev/null 2>&1 && fail "service still registered after sc delete"
echo "service deleted"
