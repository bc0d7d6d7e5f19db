#!/usr/bin/env bash
# A 256 MiB GET over TLS from kxcloud --tls, and the same file read through
# the random-access HTTP stream: the HTTP client with its TLS
# transport (build/bench/bench_http get) against `curl -s -o /dev/null` on
# the same URL, alternating for ROUNDS rounds; prints the median throughput
# of each and the ratio ours / curl (goal: at least 0.8).
#   bench/bench_tls.sh [ROUNDS] [MiB]
# The certificates are made for the run with the openssl command (a test CA,
# trusted by our client through KX_CA_FILE and by curl through --cacert).
# Needs curl, openssl and python3. Builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
mib=${2:-256}
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench_tls: $tool is missing" >&2; exit 1; }
done
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bench_http bench_hstream kxcloud >/dev/null
driver=build/bench/bench_http
kxcloud=build/tools/kxcloud/kxcloud

work=$(mktemp -d /tmp/bench_tls.XXXXXX)
kx_pid=
cleanup() {
  [ -n "$kx_pid" ] && kill "$kx_pid" 2>/dev/null && wait "$kx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -days 1 -subj /CN=bench-ca -keyout "$work/ca.key" \
  -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req "${ec[@]}" -subj /CN=127.0.0.1 -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/ext" -out "$work/srv.pem" 2>/dev/null

"$kxcloud" --data "$work/kx" --seed demo --tls "$work/srv.pem" "$work/srv.key" \
  > "$work/kx.out" 2>"$work/kx.err" &
kx_pid=$!
for _ in $(seq 200); do [ -s "$work/kx.out" ] && break; sleep 0.05; done
base=$(head -1 "$work/kx.out")
case "$base" in https://*) ;; *) echo "bench_tls: kxcloud did not start" >&2; exit 1 ;; esac

dev=kxcloud-dev
svc=6b786364-0000-4000-8000-000000000001
reply=$(curl -s --cacert "$work/ca.pem" -H 'SoapAction: createFile' --data-binary @- \
  "$base/svc/api" <<XML
<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><createFile><valtoken>demo-token</valtoken><deviceid>$dev</deviceid><serviceid>$svc</serviceid><parentid>0</parentid><filename>bench.bin</filename><type>0</type></createFile></soapenv:Body></soapenv:Envelope>
XML
)
fid=$(sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p' <<<"$reply")
[ -n "$fid" ] || { echo "bench_tls: createFile failed: $reply" >&2; exit 1; }
head -c $((mib * 1048576)) /dev/urandom > "$work/bench.bin"
# The token in the path, so that both clients fetch the same URL as is.
url="$base/svc/files/demo-token/$dev/$svc/$fid"
curl -s -f --cacert "$work/ca.pem" -T "$work/bench.bin" "$url" >/dev/null
rm "$work/bench.bin"

ours_all=()
curl_all=()
for _ in $(seq "$rounds"); do
  ours=$(KX_CA_FILE="$work/ca.pem" "$driver" get "$url" | awk '{print $3}')
  theirs=$(curl -s -f --cacert "$work/ca.pem" -o /dev/null -w '%{speed_download}' "$url")
  ours_all+=("$ours")
  curl_all+=("$theirs")
done
# The random-access HTTP stream over TLS: the same file in 128 KiB preads
# at increasing offsets, against curl over TLS again.
stream_all=()
curl2_all=()
for _ in $(seq "$rounds"); do
  secs=$(KX_CA_FILE="$work/ca.pem" build/bench/bench_hstream read "$url" demo-token | awk '{print $1}')
  stream_all+=("$(awk -v s="$secs" -v m="$mib" 'BEGIN { printf "%.0f", m * 1048576 / s }')")
  curl2_all+=("$(curl -s -f --cacert "$work/ca.pem" -o /dev/null -w '%{speed_download}' "$url")")
done
python3 - "$mib" "$rounds" "${stream_all[*]}" "${curl2_all[*]}" <<'PY'
import statistics, sys
mib, rounds = int(sys.argv[1]), int(sys.argv[2])
ours = [float(x) for x in sys.argv[3].split()]
curl = [float(x) for x in sys.argv[4].split()]
mo, mc = statistics.median(ours), statistics.median(curl)
print(f"{mib} MiB read through HBHTTPStream (128 KiB preads) over TLS, median of {rounds} "
      f"alternating rounds: ours {mo / 2**20:.0f} MiB/s, curl {mc / 2**20:.0f} MiB/s, "
      f"ratio {mo / mc:.3f} (goal >= 0.8)")
PY
python3 - "$mib" "$rounds" "${ours_all[*]}" "${curl_all[*]}" <<'PY'
import statistics, sys
mib, rounds = int(sys.argv[1]), int(sys.argv[2])
ours = [float(x) for x in sys.argv[3].split()]
curl = [float(x) for x in sys.argv[4].split()]
mo, mc = statistics.median(ours), statistics.median(curl)
print(f"{mib} MiB GET over TLS from kxcloud, median of {rounds} alternating rounds: "
      f"ours {mo / 2**20:.0f} MiB/s, curl {mc / 2**20:.0f} MiB/s, ratio {mo / mc:.3f}")
print("  ours: " + " ".join(f"{x / 2**20:.0f}" for x in ours) + " MiB/s")
print("  curl: " + " ".join(f"{x / 2**20:.0f}" for x in curl) + " MiB/s")
PY
