#!/usr/bin/env bash
# Transcoding for uploads:
#  1. the project's qt-faststart procedure moving the index of a 200 MiB MP4
#     to the front, against `ffmpeg -c copy -movflags +faststart` doing the
#     same to the same file; rounds alternate, medians and their ratio;
#  2. the wall time of the upload's 160x160 thumbnail and 480x480 streaming
#     copy of a 60 s 1080p video through HBXCodeFFMPEG, with the ffmpeg
#     command lines it ran.
#
#   bench/bench_transcode.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
driver=$build/bench/bench_transcode
command -v ffmpeg >/dev/null || { echo "bench_transcode: ffmpeg is missing (./kx deps)"; exit 1; }
[ -x "$driver" ] || { echo "bench_transcode: build $driver first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "making a 60 s 1080p video of about 200 MiB (index last)..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 \
  -f lavfi -i sine=sample_rate=48000 -t 60 -c:v libx264 -preset ultrafast -b:v 27M \
  -maxrate 27M -bufsize 54M -c:a aac "$work/late.mp4"
ls -l "$work/late.mp4" | awk '{ printf "  %.0f MiB\n", $5 / 1048576 }'

now() { date +%s.%N; }
ours=() theirs=()
for r in $(seq 1 "$rounds"); do
  sync
  ours+=("$("$driver" qtfs "$work/late.mp4" "$work/ours.mp4")")
  start=$(now)
  ffmpeg -hide_banner -loglevel error -y -i "$work/late.mp4" -c copy -movflags +faststart "$work/ffmpeg.mp4"
  theirs+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')")
  echo "round $r: qt-faststart ${ours[-1]} s, ffmpeg ${theirs[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") mt=$(median "${theirs[@]}")
awk -v o="$mo" -v t="$mt" 'BEGIN {
  printf "\nindex first, median of the rounds: qt-faststart %.3f s, ffmpeg -c copy -movflags +faststart %.3f s\n", o, t
  printf "ratio (ours / ffmpeg, time): %.2f  (goal <= 1)\n", o / t }'

echo
echo "thumbnail and streaming copy of the 60 s 1080p video:"
"$driver" derive "$work/late.mp4"
