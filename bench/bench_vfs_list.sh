#!/usr/bin/env bash
# Listing a folder of N files (default 10000) on a local kxcloud: the drive's
# HBVFSRPCIterator (pages of 50, one pooled keep-alive connection) against
# curl posting the same "listFiles" page requests over one connection (curl
# reuses its connection across the --next requests of one command line).
# Alternating rounds (default 5); the median pages per second of each side
# and the ratio ours / curl (goal: 0.8 or more).
# Usage: bench/bench_vfs_list.sh [FILES] [ROUNDS]. Builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10000}
rounds=${2:-5}
command -v curl >/dev/null || { echo "bench_vfs_list: curl is missing" >&2; exit 1; }
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bench_vfs_list kxcloud >/dev/null
driver=build/bench/bench_vfs_list

work=$(mktemp -d /tmp/bench_vfs_list.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
build/tools/kxcloud/kxcloud --data "$work/data" --listen 127.0.0.1:0 --seed demo > "$work/out" &
pid=$!
for _ in $(seq 200); do
  [ -s "$work/out" ] && break
  sleep 0.05
done
base=$(head -n1 "$work/out")
api="$base/svc/api"

echo "filling a folder with $n files..."
folder=$($driver fill "$api" "$n")
mkdir "$work/pages"
$driver bodies "$work/pages" "$folder" "$n"
pages=$(ls "$work/pages" | wc -l)

# One curl command line: every page a request of its own on one connection.
args=()
for ((k = 0; k < pages; k++)); do
  ((k > 0)) && args+=(--next)
  args+=(-s -o /dev/null -X POST -H 'SoapAction: listFiles'
    -H 'Content-Type: text/xml; charset="utf-8"' --data-binary @"$work/pages/page.$k.xml" "$api")
done

ours=()
theirs=()
for ((r = 1; r <= rounds; r++)); do
  read -r _ children fetched seconds < <($driver list "$api" "$folder")
  [ "$children" -eq "$n" ] || { echo "listed $children of $n" >&2; exit 1; }
  ours+=("$(python3 -c "print($fetched / $seconds)")")
  start=$(date +%s.%N)
  curl "${args[@]}"
  end=$(date +%s.%N)
  theirs+=("$(python3 -c "print($pages / ($end - $start))")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_curl=$(median "${theirs[@]}")
echo "listing $n files, $fetched listFiles calls per listing (curl: $pages), $rounds rounds:"
echo "  ours: $(printf %.1f "$m_ours") pages/s (median), $(python3 -c "print(round($fetched / $m_ours, 3))") s per listing"
echo "  curl: $(printf %.1f "$m_curl") pages/s (median)"
echo "  ratio ours / curl: $(python3 -c "print(round($m_ours / $m_curl, 3))")"
