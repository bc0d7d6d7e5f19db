#!/usr/bin/env bash
# Uploading camera photos to kxcloud: the upload pipeline (bench_upload: the
# original, a preview of at most 1024x1024 and a 160x160 thumbnail per photo)
# against the obvious shell alternative on the same files, in one run:
# vipsthumbnail for the two reduced sizes, a createFile call with curl, then
# three `curl -T` uploads per photo. Rounds alternate the two sides; the
# median of each is reported, with the ratio and the pipeline's peak
# resident memory.
#
#   bench/bench_upload.sh [BUILD_DIR] [PHOTOS] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
photos=${2:-100}
rounds=${3:-3}
driver=$build/bench/bench_upload
kxcloud=$build/tools/kxcloud/kxcloud
for tool in vipsthumbnail curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_upload: $tool is missing (./kx deps)"; exit 1; }
done
convert=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert; do
  if [ -x "$c" ] && "$c" -version 2>/dev/null | head -1 | grep -q ImageMagick; then convert=$c; break; fi
done
[ -n "$convert" ] || { echo "bench_upload: ImageMagick is missing (./kx deps)"; exit 1; }
[ -x "$driver" ] && [ -x "$kxcloud" ] || { echo "bench_upload: build bench_upload and kxcloud first"; exit 1; }

work=$(mktemp -d)
cleanup() { [ -n "${cloud:-}" ] && kill "$cloud" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/src"
echo "making a 24 MP photo (6000x4000, quality 92) and $photos names for it..."
"$convert" -size 6000x4000 -seed 7 plasma:fractal -attenuate 0.3 +noise Gaussian \
  -sampling-factor 2x2 -quality 92 "$work/photo.jpg"
for i in $(seq 1 "$photos"); do ln "$work/photo.jpg" "$work/src/p$i.jpg"; done

"$kxcloud" --data "$work/cloud" --seed demo --quota $((64 << 30)) >"$work/url" 2>/dev/null &
cloud=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
base=$(head -1 "$work/url")
api=$base/svc/api
dev=kxcloud-dev
svc=6b786364-0000-4000-8000-000000000001
token=demo-token

soap() {  # method args-xml -> reply
  curl -s -X POST "$api" -H 'Content-Type: text/xml' --data \
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><$1>$2</$1></soap:Body></soap:Envelope>"
}

shell_side() {  # folder-name
  local parent id f name
  parent=$(soap createFile "<valtoken>$token</valtoken><deviceid>$dev</deviceid><serviceid>$svc</serviceid><parentid>0</parentid><filename>$1</filename><type>1</type>" |
    sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p')
  for f in "$work"/src/*.jpg; do
    name=$(basename "$f")
    vipsthumbnail "$f" -s 1024x1024 -o "$work/pv.jpg[Q=80]"
    vipsthumbnail "$f" -s 160x160 --smartcrop centre -o "$work/tn.jpg[Q=80]"
    id=$(soap createFile "<valtoken>$token</valtoken><deviceid>$dev</deviceid><serviceid>$svc</serviceid><parentid>$parent</parentid><filename>$name</filename><type>0</type><size>$(stat -c %s "$f")</size>" |
      sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p')
    curl -sf -b "valtoken=$token" -T "$work/pv.jpg" "$base/svc/files/$dev/$svc/$id/pv" >/dev/null
    curl -sf -b "valtoken=$token" -T "$work/tn.jpg" "$base/svc/files/$dev/$svc/$id/tn" >/dev/null
    curl -sf -b "valtoken=$token" -T "$f" "$base/svc/files/$dev/$svc/$id" >/dev/null
  done
}

ours=() shell=() peak=()
for r in $(seq 1 "$rounds"); do
  # Each round uploads into a folder of its own (the names repeat).
  start=$(date +%s.%N)
  shell_side "shell$r"
  shell+=("$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')")
  mkdir -p "$work/round$r"
  for f in "$work"/src/*.jpg; do ln "$f" "$work/round$r/r$r-$(basename "$f")"; done
  /usr/bin/time -f '%M' -o "$work/rss" "$driver" "$api" "$token" "$dev" "$svc" "$work/round$r"/*.jpg >"$work/ours"
  ours+=("$(awk '{print $2}' "$work/ours")")
  peak+=("$(cat "$work/rss")")
  echo "round $r: ours ${ours[-1]} s, shell ${shell[-1]} s, ours peak ${peak[-1]} KiB"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") ms=$(median "${shell[@]}") mp=$(median "${peak[@]}")
awk -v n="$photos" -v o="$mo" -v s="$ms" -v p="$mp" 'BEGIN {
  printf "\n%d photos of 24 MP, median of the rounds\n", n
  printf "  upload pipeline  %7.2f photos/s   peak RSS %.1f MiB\n", n / o, p / 1024
  printf "  shell (vips+curl) %6.2f photos/s\n", n / s
  printf "  ratio (pipeline / shell, photos per second): %.2f  (goal >= 2)\n", s / o }'
