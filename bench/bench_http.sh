#!/usr/bin/env bash
# The HTTP client against curl and wrk on the same local nginx, in one run:
#  - one 256 MiB GET read to its end, against `curl -s -o /dev/null`
#    (throughput; ratio ours / curl);
#  - 10,000 small GETs over one pooled keep-alive connection, against
#    `wrk -t1 -c1` on the same URL (requests per second; ratio ours / wrk).
# Each side runs once per round, alternating, for KX_BENCH_ROUNDS rounds
# (default 5); the figures are the medians and the ratio is of the medians.
# Needs nginx, curl and wrk (tools/deps/http.txt). Builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
. bench/nginx.sh
bench_need /usr/sbin/nginx curl wrk python3
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bench_http >/dev/null
driver=build/bench/bench_http

prefix=$(mktemp -d /tmp/bench_http.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
mkdir -p "$prefix/html"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$prefix/html/big.bin"
printf 'hello, world\n' > "$prefix/html/small.txt"
nginx_start "$prefix/nginx" "$prefix/html" "keepalive_requests 1000000; keepalive_timeout 60s;"
base="http://127.0.0.1:$nginx_port"
cat "$prefix/html/big.bin" > /dev/null

mib_s() { python3 -c "print(round($1 / 2**20))"; }
ours_get() { mib_s "$($driver get "$base/big.bin" | awk '{print $3}')"; }
curl_get() { mib_s "$(curl -s -o /dev/null -w '%{speed_download}' "$base/big.bin")"; }
bench_alternate ours ours_get curl curl_get
bench_report "256 MiB GET" MiB/s ours curl

ours_small() { $driver small "$base/small.txt" 10000 | awk '{print $3}'; }
wrk_small() { wrk -t1 -c1 -d3s "$base/small.txt" | awk '/Requests\/sec/ {print $2}'; }
bench_alternate ours ours_small wrk wrk_small
bench_report "10,000 small GETs (wrk -t1 -c1 for 3 s)" req/s ours wrk
