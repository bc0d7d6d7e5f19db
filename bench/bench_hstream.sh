#!/usr/bin/env bash
# The HTTP stream against curl on one local kxcloud, in one run:
#   read:  a 256 MiB file in 128 KiB preads at increasing offsets, against
#          `curl -o /dev/null` downloading it;
#   write: the same 256 MiB in 128 KiB pwrites plus sync, against
#          `curl -T` uploading it.
# Rounds alternate ours and curl; each side's median time is reported, and
# the ratio of throughputs ours / curl (goal: at least 0.9).
# Usage: bench/bench_hstream.sh [MIB] [ROUNDS]   (default 256, 5). Builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
rounds=${2:-5}
command -v curl >/dev/null || { echo "bench_hstream: curl is missing" >&2; exit 1; }
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bench_hstream kxcloud >/dev/null
driver=build/bench/bench_hstream

work=$(mktemp -d /tmp/bench_hstream.XXXXXX)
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
dev=kxcloud-dev
svc=6b786364-0000-4000-8000-000000000001

create() {
  curl -s -H 'SoapAction: createFile' --data-binary @- "$base/svc/api" <<XML |
<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><createFile><valtoken xsi:type="xsd:string">demo-token</valtoken><deviceid xsi:type="xsd:string">$dev</deviceid><serviceid xsi:type="xsd:string">$svc</serviceid><parentid xsi:type="xsd:string">0</parentid><filename xsi:type="xsd:string">$1</filename><type xsi:type="xsd:string">0</type></createFile></soapenv:Body></soapenv:Envelope>
XML
    sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p'
}
read_url="$base/svc/files/$dev/$svc/$(create read.bin)"
ours_url="$base/svc/files/$dev/$svc/$(create ours.bin)"
curl_url="$base/svc/files/$dev/$svc/$(create curl.bin)"
head -c $((mib * 1048576)) /dev/urandom > "$work/src.bin"
curl -s -f -T "$work/src.bin" -b valtoken=demo-token "$read_url" >/dev/null

now() { date +%s.%N; }
ours_r=(); curl_r=(); ours_w=(); curl_w=()
for _ in $(seq "$rounds"); do
  out=$($driver read "$read_url" demo-token)
  [ "${out#* }" = $((mib * 1048576)) ] || { echo "bench_hstream: short read: $out" >&2; exit 1; }
  ours_r+=("${out% *}")
  t0=$(now); curl -s -f -o /dev/null -b valtoken=demo-token "$read_url"; t1=$(now)
  curl_r+=("$(python3 -c "print($t1 - $t0)")")
  out=$($driver write "$ours_url" demo-token "$work/src.bin")
  ours_w+=("${out% *}")
  t0=$(now); curl -s -f -T "$work/src.bin" -b valtoken=demo-token "$curl_url" >/dev/null; t1=$(now)
  curl_w+=("$(python3 -c "print($t1 - $t0)")")
done
# The uploaded copy must be the source, byte for byte.
curl -s -f -b valtoken=demo-token -o "$work/back.bin" "$ours_url"
cmp -s "$work/src.bin" "$work/back.bin" || { echo "bench_hstream: upload differs" >&2; exit 1; }

python3 - "$mib" "${ours_r[*]}" "${curl_r[*]}" "${ours_w[*]}" "${curl_w[*]}" <<'PY'
import statistics, sys
mib = int(sys.argv[1])
med = [statistics.median(float(x) for x in a.split()) for a in sys.argv[2:]]
for name, ours, curl in (("read ", med[0], med[1]), ("write", med[2], med[3])):
    print(f"{name} {mib} MiB: ours {mib / ours:8.1f} MiB/s  curl {mib / curl:8.1f} MiB/s  "
          f"ratio {curl / ours:.2f}")
PY
