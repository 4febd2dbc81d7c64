#!/usr/bin/env bash
# A one-node Ceph cluster with its S3 gateway on 127.0.0.1, for the object store's tests:
#   scripts/ceph.sh start [DIR]    install what is missing, start it, make the test bucket
#   scripts/ceph.sh stop [DIR]     stop it (by the pids in DIR/run) and remove DIR
#   scripts/ceph.sh status [DIR]   exit status 0 when it is running
# One monitor, one BlueStore OSD on a sparse file, the RADOS gateway; no manager, no systemd.
# Everything lives in DIR (default build/ceph). `start` writes DIR/s3.env, lines of
# NAME=value that a shell can source and a test can read: MIRROVANE_TEST_S3_ENDPOINT,
# _REGION, _BUCKET, _ACCESS_KEY_ID and _SECRET_ACCESS_KEY, and MIRROVANE_TEST_CEPH_CONF, the
# cluster's ceph.conf, for tests that change users and keys with radosgw-admin. The keys are
# fixed test keys for a gateway that listens on loopback only.
set -Eeuo pipefail
cd "$(dirname "$0")/.."

command=${1:-}
dir=$(realpath -m "${2:-build/ceph}")
conf="$dir/ceph.conf"
port=7480
endpoint="http://127.0.0.1:$port"
region=us-east-1
bucket=mirrovane-test
access_key=MIRROVANETESTACCESS1
secret_key=mirrovane-test-secret-key-not-for-use-elsewhere
daemons=(client.rgw.a osd.0 mon.a)  # in the order they are stopped

running() { [ -f "$dir/run/$1.pid" ] && kill -0 "$(cat "$dir/run/$1.pid")" 2>/dev/null; }

stop() {
  for daemon in "${daemons[@]}"; do
    local pid_file="$dir/run/$daemon.pid"
    [ -f "$pid_file" ] || continue
    local pid
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null || true
    # A daemon that does not end within 20 s is killed: the folder goes with it anyway.
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pid_file"
  done
  # Only a folder this script made is removed.
  if [ -f "$conf" ]; then rm -rf "$dir"; fi
}

install_packages() {
  local packages=(radosgw ceph-mon ceph-osd ceph-common) missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || { echo "ceph.sh: ${missing[*]} missing and no root to install them" >&2; return 1; }
    sudo="sudo -n"
  fi
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

osd_up() { timeout 10 ceph -c "$conf" osd dump 2>/dev/null | grep -q '^osd.0 up'; }
gateway_answers() { curl -s -o /dev/null --max-time 2 "$endpoint/"; }

write_conf() {
  cat >"$conf" <<EOF
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon initial members = a
mon host = 127.0.0.1
public addr = 127.0.0.1
cluster addr = 127.0.0.1
# A test cluster on loopback: no cephx, one copy of everything.
auth cluster required = none
auth service required = none
auth client required = none
# Without cephx the gateway's default "secure" mode never gets through to the monitor.
ms mon client mode = crc secure
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
paxos propose interval = 0.1
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon data = $dir/mon/\$name
osd data = $dir/osd/\$name
keyring = $dir/keyring
[osd]
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 21474836480
bluestore fsck on mkfs = false
osd memory target = 1073741824
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$port tcp_nodelay=1
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
# A deleted object's data past its first 4 MiB is freed by the gateway's collector, by default
# two hours later: a benchmark that removes what it stored would fill the disk by its next run.
rgw gc obj min wait = 30
rgw gc processor period = 30
EOF
}

start() {
  if running client.rgw.a; then echo "Ceph gateway already running at $endpoint ($dir)"; return 0; fi
  install_packages
  # The monitor's ports are fixed: with another cluster on them, this one's tools would talk
  # to that cluster's monitor.
  for taken in 3300 6789 "$port"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$taken") 2>/dev/null; then
      echo "ceph.sh: 127.0.0.1:$taken is in use; is another cluster running (scripts/ceph.sh stop ITS_DIR)?" >&2
      return 1
    fi
  done
  # What a stopped or failed earlier start left is of no use: begin again.
  stop
  mkdir -p "$dir"/{run,log,mon,osd/osd.0,rgw}
  write_conf

  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --clobber --fsid "$(sed -n 's/^fsid = //p' "$conf")" \
    --addv a "[v2:127.0.0.1:3300,v1:127.0.0.1:6789]" "$dir/monmap" >/dev/null
  # The daemons' own start-up chatter goes to the log folder, with the rest of their logs.
  ceph-mon -c "$conf" -i a --mkfs --monmap "$dir/monmap" --keyring "$dir/keyring" 2>>"$dir/log/start.log"
  ceph-mon -c "$conf" -i a 2>>"$dir/log/start.log"
  wait_for 30 timeout 5 ceph -c "$conf" mon stat || { echo "ceph.sh: the monitor did not come up" >&2; return 1; }

  local uuid
  uuid=$(cat /proc/sys/kernel/random/uuid)
  timeout 30 ceph -c "$conf" osd new "$uuid" >/dev/null
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$uuid" 2>>"$dir/log/start.log"
  ceph-osd -c "$conf" -i 0 2>>"$dir/log/start.log"
  wait_for 60 osd_up || { echo "ceph.sh: the OSD did not come up" >&2; return 1; }

  radosgw -c "$conf" -n client.rgw.a 2>>"$dir/log/start.log"
  wait_for 60 gateway_answers || { echo "ceph.sh: the gateway did not answer" >&2; return 1; }
  timeout 60 radosgw-admin -c "$conf" user create --uid=mirrovane-test --display-name="Mirrovane tests" \
    --access-key="$access_key" --secret="$secret_key" >/dev/null 2>>"$dir/log/start.log"

  # CreateBucket, signed as the test user; the gateway wants the payload's hash sent.
  local status
  status=$(curl -s -o "$dir/log/create-bucket.xml" -w '%{http_code}' -X PUT "$endpoint/$bucket" \
    --aws-sigv4 "aws:amz:$region:s3" --user "$access_key:$secret_key" \
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
  [ "$status" = 200 ] || { echo "ceph.sh: creating the bucket answered $status" >&2; return 1; }

  cat >"$dir/s3.env" <<EOF
MIRROVANE_TEST_S3_ENDPOINT=$endpoint
MIRROVANE_TEST_S3_REGION=$region
MIRROVANE_TEST_S3_BUCKET=$bucket
MIRROVANE_TEST_S3_ACCESS_KEY_ID=$access_key
MIRROVANE_TEST_S3_SECRET_ACCESS_KEY=$secret_key
MIRROVANE_TEST_CEPH_CONF=$conf
EOF
  echo "Ceph gateway at $endpoint, bucket $bucket; settings in $dir/s3.env"
}

case "$command" in
  start)
    started=$(date +%s)
    # Leave nothing running behind a failed start; its logs go to standard error first.
    trap 'tail -n 20 "$dir"/log/*.log >&2 2>/dev/null || true; stop' ERR
    start
    trap - ERR
    echo "Ready in $(( $(date +%s) - started )) s"
    ;;
  stop) stop ;;
  status) running client.rgw.a ;;
  *) echo "usage: $0 start|stop|status [DIR]" >&2; exit 2 ;;
esac
