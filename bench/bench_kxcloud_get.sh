#!/usr/bin/env bash
# A 1 GiB download from kxcloud against nginx serving the same file, both on
# loopback free ports, timed with `curl -s -o /dev/null`. Prints the median
# MB/s of each over ROUNDS alternating rounds and the ratio kxcloud/nginx of
# the medians.
#   bench/bench_kxcloud_get.sh [path/to/kxcloud] [size-in-MiB] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kxcloud=${1:-$top/build/tools/kxcloud/kxcloud}
mib=${2:-1024}
. "$top/bench/lib.sh"
bench_rounds=${3:-$bench_rounds}
. "$top/bench/nginx.sh"
bench_need curl python3

work=$(mktemp -d /tmp/bench_kxcloud.XXXXXX)
kx_pid=""; nginx_pid=""
cleanup() {
  [ -n "$kx_pid" ] && kill "$kx_pid" 2>/dev/null && wait "$kx_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# kxcloud with the demo account; the file is uploaded through the service itself.
"$kxcloud" --data "$work/kx" --seed demo > "$work/kx.out" 2>"$work/kx.err" &
kx_pid=$!
for _ in $(seq 100); do [ -s "$work/kx.out" ] && break; sleep 0.05; done
url=$(head -1 "$work/kx.out")
dev=kxcloud-dev; svc=6b786364-0000-4000-8000-000000000001
reply=$(curl -s -H 'SoapAction: createFile' --data-binary @- "$url/svc/api" <<XML
<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><createFile><valtoken xsi:type="xsd:string">demo-token</valtoken><deviceid xsi:type="xsd:string">$dev</deviceid><serviceid xsi:type="xsd:string">$svc</serviceid><parentid xsi:type="xsd:string">0</parentid><filename xsi:type="xsd:string">bench.bin</filename><type xsi:type="xsd:string">0</type></createFile></soapenv:Body></soapenv:Envelope>
XML
)
fid=$(sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p' <<<"$reply")
kx_file="$url/svc/files/$dev/$svc/$fid"
head -c $((mib * 1048576)) /dev/urandom > "$work/bench.bin"
curl -s -f -T "$work/bench.bin" -b valtoken=demo-token "$kx_file" >/dev/null

# nginx serving the same bytes.
mkdir -p "$work/www"
cp "$work/bench.bin" "$work/www/bench.bin"
nginx_start "$work/ng" "$work/www" "tcp_nopush on;"
ng_file="http://127.0.0.1:$nginx_port/bench.bin"

mb_s() { python3 -c "print(round($(curl -s -f -o /dev/null -w '%{speed_download}' "$@") / 1e6, 1))"; }
kx_get() { mb_s -b valtoken=demo-token "$kx_file"; }
ng_get() { mb_s "$ng_file"; }
bench_alternate kxcloud kx_get nginx ng_get
bench_report "GET $mib MiB" MB/s kxcloud nginx
