#!/usr/bin/env bash
# The mounted drive against its anchors, side by side in one run (all on
# loopback, alternating rounds, medians; bench/lib.sh):
#   1. cold sequential read of a 256 MiB file through the mount, against curl
#      downloading it from the same kxcloud (goal: ratio >= 0.9) and against
#      `rclone mount` of an HTTP remote (`rclone serve http`) serving the same
#      bytes (goal: >= 2);
#   2. sequential write of 256 MiB plus fsync into the mount, against
#      `curl -T` to kxcloud (goal: >= 0.8) and against `rclone mount` of a
#      WebDAV remote (`rclone serve webdav`);
#   3. find + stat over 5,000 files in 50 folders, cold (both sides freshly
#      mounted) and warm (the walk repeated at once), against rclone mount of the same
#      tree over WebDAV (goal: cold time ratio <= 1, warm <= 0.5);
#   4. fio 4 KiB random reads (O_DIRECT, one job) over the 256 MiB file, in
#      IOPS, against rclone mount of the HTTP remote;
#   5. the daemon's resident memory after find over 100,000 files (goal:
#      under 100 MiB).
# Reads are cold on every side in every round: each mounted side is
# mounted afresh before its read (the kernel keeps nothing of an unmounted
# volume, the daemons nothing of a process that ended), and curl keeps
# nothing between runs; the file is looked up before the clock starts, so
# the figure is the read alone. The servers' own copies are warm for all
# sides alike; the machine-wide page cache of other programs is left alone.
# Usage: bench/bench_drive.sh [ROUNDS] (default 3, or KX_BENCH_ROUNDS).
# KX_BENCH_PARTS="1 3" runs only the figures named (default: all five).
# Needs root (or FUSE access), rclone, fio, curl. Builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export KX_BENCH_ROUNDS=${1:-${KX_BENCH_ROUNDS:-3}}
# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_need curl rclone fio fusermount3 dd find
[ -w /dev/fuse ] || { echo "bench_drive: needs access to /dev/fuse" >&2; exit 1; }
mib=256
parts=${KX_BENCH_PARTS:-1 2 3 4 5}
part() { [[ " $parts " == *" $1 "* ]]; }

cmake -S . -B build >/dev/null
cmake --build build -j2 --target kxcloud kexarofs >/dev/null
daemon=$(find build -name kexarofs -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n1)
[ -n "$daemon" ] || { echo "bench_drive: kexarofs was not built" >&2; exit 1; }

work=$(mktemp -d /tmp/bench_drive.XXXXXX)
ours_mnt=$work/ours rhttp_mnt=$work/rclone-http rdav_mnt=$work/rclone-dav
mkdir -p "$ours_mnt" "$rhttp_mnt" "$rdav_mnt" "$work/conf" "$work/local" "$work/dav"
serve_http_pid='' serve_dav_pid='' kxcloud_pid=''
export RCLONE_CONFIG=$work/rclone.conf
: > "$RCLONE_CONFIG"

# Mounts are made inside the $(...) of bench_alternate too, so the serving
# processes are known by pid files, not by variables or as children.
is_mounted() { awk -v d="$1" '$5 == d {found = 1} END {exit !found}' /proc/self/mountinfo; }
running() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
stop_pid() {  # PID: it ends by itself within 10 s, else SIGTERM, then SIGKILL
  local pid=$1 signal _
  for signal in 0 TERM KILL; do
    [ "$signal" = 0 ] || kill -s "$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 200); do
      running "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
      sleep 0.05
    done
  done
}
unmount() {  # MOUNTPOINT PIDFILE
  local dir=$1 pid
  pid=$(cat "$2" 2>/dev/null || true)
  if is_mounted "$dir"; then
    fusermount3 -u "$dir" 2>/dev/null || fusermount3 -uz "$dir" 2>/dev/null || true
  fi
  [ -z "$pid" ] || stop_pid "$pid"
  rm -f "$2"
}
cleanup() {
  unmount "$ours_mnt" "$work/daemon.pid"
  unmount "$rhttp_mnt" "$work/rclone-http.pid"
  unmount "$rdav_mnt" "$work/rclone-dav.pid"
  local pid
  for pid in $serve_http_pid $serve_dav_pid $kxcloud_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_mount() {  # MOUNTPOINT PID
  local _
  for _ in $(seq 1200); do
    is_mounted "$1" && return 0
    running "$2" || { echo "bench_drive: the mount at $1 ended" >&2; return 1; }
    sleep 0.05
  done
  echo "bench_drive: no mount at $1 within 60 s" >&2
  return 1
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The service: the demo data, the tree of 5,000 files and the one of 100,000.
echo "bench_drive: seeding kxcloud (105,000 files) and the local copies..."
big_tree=()
part 5 && big_tree=(--seed-tree Big:100:1000)
start_kxcloud "$work/cloud" --seed demo --seed-tree Tree:50:100 "${big_tree[@]}"
api=$kxcloud_url/svc/api
printf 'svcurl=%s\nsvcurlsecure=%s\nsvcfileurl=%s\n' "$api" "$api" "$kxcloud_url/svc/files" \
  > "$work/conf/com.kexaro.generic.conf"
files=$kxcloud_url/svc/files/kxcloud-dev/6b786364-0000-4000-8000-000000000001
head -c $((mib << 20)) /dev/urandom > "$work/local/read.bin"
read_id=$(kxcloud_create "$kxcloud_url" read.bin)
curl_id=$(kxcloud_create "$kxcloud_url" curl-write.bin)
curl -sf -T "$work/local/read.bin" -b valtoken=demo-token "$files/$read_id" > /dev/null
cp "$work/local/read.bin" "$work/source.bin"
# The anchors' copy of the 5,000-file tree, made as kxcloud made its own.
python3 - "$work/dav/Tree" <<'PY'
import os, sys
for d in range(50):
    folder = os.path.join(sys.argv[1], f"d{d:03d}")
    os.makedirs(folder)
    for f in range(100):
        open(os.path.join(folder, f"f{f:06d}"), "w").close()
PY

mount_ours() {
  KX_CONFIG_DIR=$work/conf XDG_STATE_HOME=$work/conf KEXARO_VALTOKEN=demo-token \
    "$daemon" --mountpoint "$ours_mnt" > "$work/daemon.log" 2>&1 &
  echo $! > "$work/daemon.pid"
  wait_mount "$ours_mnt" $!
}
mount_rclone_http() {
  rclone mount :http: "$rhttp_mnt" --http-url "http://127.0.0.1:$http_port/" --read-only \
    > "$work/rclone-http.log" 2>&1 &
  echo $! > "$work/rclone-http.pid"
  wait_mount "$rhttp_mnt" $!
}
mount_rclone_dav() {
  rclone mount :webdav: "$rdav_mnt" --webdav-url "http://127.0.0.1:$dav_port/" \
    > "$work/rclone-dav.log" 2>&1 &
  echo $! > "$work/rclone-dav.pid"
  wait_mount "$rdav_mnt" $!
}
remount_ours() { unmount "$ours_mnt" "$work/daemon.pid" && mount_ours; }
remount_rclone_http() { unmount "$rhttp_mnt" "$work/rclone-http.pid" && mount_rclone_http; }
remount_rclone_dav() { unmount "$rdav_mnt" "$work/rclone-dav.pid" && mount_rclone_dav; }

http_port=$(free_port)
rclone serve http "$work/local" --addr "127.0.0.1:$http_port" > "$work/serve-http.log" 2>&1 &
serve_http_pid=$!
dav_port=$(free_port)
rclone serve webdav "$work/dav" --addr "127.0.0.1:$dav_port" > "$work/serve-dav.log" 2>&1 &
serve_dav_pid=$!
for port in $http_port $dav_port; do
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
done
mount_ours
mount_rclone_http
mount_rclone_dav

ours_file="$ours_mnt/Kexaro Cloud/read.bin"
cmp -s "$ours_file" "$work/local/read.bin" || { echo "bench_drive: the drive reads other bytes" >&2; exit 1; }

mibps() {  # SECONDS-COMMAND...: MiB/s of moving $mib MiB with COMMAND
  local ms
  ms=$(bench_ms "$@")
  python3 -c "print(round($mib * 1000 / $ms, 1))"
}
# A fresh mount, the file looked up, then `cat FILE > /dev/null` timed.
read_cold() {  # REMOUNT FILE
  "$1" > /dev/null && stat "$2" > /dev/null && mibps cat "$2"
}
read_ours() { read_cold remount_ours "$ours_file"; }
read_curl() { mibps curl -sf -o /dev/null -b valtoken=demo-token "$files/$read_id"; }
read_rclone() { read_cold remount_rclone_http "$rhttp_mnt/read.bin"; }

write_ours() { mibps dd if="$work/source.bin" of="$ours_mnt/Kexaro Cloud/write.bin" bs=1M conv=fsync; }
write_curl() { mibps curl -sf -T "$work/source.bin" -b valtoken=demo-token "$files/$curl_id"; }
write_rclone() { mibps dd if="$work/source.bin" of="$rdav_mnt/write.bin" bs=1M conv=fsync; }

find_stat() { bench_ms find "$1" -type f -printf '%s %T@\n'; }
find_ours_cold() { remount_ours > /dev/null && find_stat "$ours_mnt/Kexaro Cloud/Tree"; }
# Warm: the same walk just made by this side, then timed.
find_ours_warm() { find_stat "$ours_mnt/Kexaro Cloud/Tree" > /dev/null && find_stat "$ours_mnt/Kexaro Cloud/Tree"; }
find_rclone_cold() { remount_rclone_dav > /dev/null && find_stat "$rdav_mnt/Tree"; }
find_rclone_warm() { find_stat "$rdav_mnt/Tree" > /dev/null && find_stat "$rdav_mnt/Tree"; }

fio_iops() {  # FILE
  fio --name=randread --filename="$1" --readonly --rw=randread --bs=4k --size=${mib}M \
    --direct=1 --ioengine=psync --numjobs=1 --runtime=8 --time_based --output-format=json |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["jobs"][0]["read"]["iops"]))'
}
fio_ours() { fio_iops "$ours_file"; }
fio_rclone() { fio_iops "$rhttp_mnt/read.bin"; }

echo "bench_drive: $bench_rounds alternating rounds per figure"
if part 1; then
bench_alternate ours read_ours curl read_curl rclone read_rclone
bench_report "1. cold sequential read $mib MiB" MiB/s ours curl
echo "    goal: ratio ours/curl >= 0.9"
bench_report "1. cold sequential read $mib MiB" MiB/s ours rclone
echo "    goal: ratio ours/rclone >= 2"
fi

if part 2; then
bench_alternate ours write_ours curl write_curl rclone write_rclone
bench_report "2. sequential write $mib MiB + fsync" MiB/s ours curl
echo "    goal: ratio ours/curl >= 0.8"
bench_report "2. sequential write $mib MiB + fsync" MiB/s ours rclone
curl -sf -b valtoken=demo-token "$files/$curl_id" -o "$work/back.bin"
cmp -s "$work/back.bin" "$work/source.bin" || { echo "bench_drive: curl's upload differs" >&2; exit 1; }
cmp -s "$ours_mnt/Kexaro Cloud/write.bin" "$work/source.bin" ||
  { echo "bench_drive: the drive's written file differs" >&2; exit 1; }
fi

if part 3; then
bench_alternate ours find_ours_cold rclone find_rclone_cold
bench_report "3. find+stat 5,000 files in 50 folders, cold" ms ours rclone
echo "    goal: ratio ours/rclone <= 1 (time)"
bench_alternate ours find_ours_warm rclone find_rclone_warm
bench_report "3. find+stat 5,000 files in 50 folders, warm" ms ours rclone
echo "    goal: ratio ours/rclone <= 0.5 (time)"
count=$(find "$ours_mnt/Kexaro Cloud/Tree" -type f | wc -l)
[ "$count" -eq 5000 ] || { echo "bench_drive: the drive shows $count of 5000 files" >&2; exit 1; }
fi

if part 4; then
bench_alternate ours fio_ours rclone fio_rclone
bench_report "4. fio 4 KiB random reads (O_DIRECT, 1 job)" IOPS ours rclone
fi

part 5 || exit 0
remount_ours
big=$(find "$ours_mnt/Kexaro Cloud/Big" -type f -printf '%s\n' | wc -l)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$(cat "$work/daemon.pid")/status")
echo "5. daemon resident memory after find over $big files: $((rss / 1024)) MiB" \
  "(goal: under 100 MiB)"
