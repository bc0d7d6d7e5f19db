#!/usr/bin/env bash
# kxcloud under hostile and heavy load, one build against another (for example
# main's kxcloud built in another folder, and this tree's), alternating over
# several rounds and printing the median of each:
#   - slowloris: with N connections holding half-sent request heads, the time
#     until a new client's getUser is answered (capped at 10 s);
#   - body: the growth of peak memory (VmHWM) while one unauthenticated client
#     pushes a 256 MiB body at the RPC endpoint;
#   - wrk -c 200 on a 64 KiB file GET and on listFiles: requests per second,
#     errors (socket errors and non-2xx answers), peak memory.
# Every figure comes from a fresh kxcloud on a free loopback port.
#   bench/bench_kxcloud_hostile.sh BEFORE_KXCLOUD AFTER_KXCLOUD [rounds] [wrk-seconds] [held]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: $0 BEFORE_KXCLOUD AFTER_KXCLOUD [rounds] [wrk-seconds] [held]}
after=${2:?usage: $0 BEFORE_KXCLOUD AFTER_KXCLOUD [rounds] [wrk-seconds] [held]}
rounds=${3:-3}
secs=${4:-5}
held=${5:-2000}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
work=$(mktemp -d /tmp/bench_kxhostile.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$before" "$after" "$rounds" "$secs" "$held" "$work" <<'PY'
import os, re, resource, signal, socket, statistics, subprocess, sys, time, urllib.request

before, after, rounds, secs, held, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
DEV, SVC = "kxcloud-dev", "6b786364-0000-4000-8000-000000000001"

def soap(method, args):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in args)
    return ('<?xml version="1.0"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">'
            f'<soapenv:Body><{method}>{inner}</{method}></soapenv:Body></soapenv:Envelope>')

class Cloud:
    n = 0
    def __init__(self, binary):
        Cloud.n += 1
        self.data = f"{work}/d{Cloud.n}"
        os.mkdir(self.data)
        self.p = subprocess.Popen([binary, "--data", self.data, "--seed", "demo"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.url = self.p.stdout.readline().decode().strip()
        self.port = int(self.url.rsplit(":", 1)[1])
    def hwm(self):
        with open(f"/proc/{self.p.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
    def call(self, method, args, timeout=60):
        req = urllib.request.Request(self.url + "/svc/api", soap(method, args).encode(),
                                     {"SoapAction": method, "Content-Type": "text/xml"})
        return urllib.request.urlopen(req, timeout=timeout).read().decode()
    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        subprocess.run(["rm", "-rf", self.data])

def slowloris(binary):
    c = Cloud(binary)
    socks = []
    for _ in range(held):
        s = socket.create_connection(("127.0.0.1", c.port))
        s.sendall(b"POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Le")
        socks.append(s)
    t = time.monotonic()
    try:
        c.call("getUser", [("valtoken", "demo-token")], timeout=10)
        took = time.monotonic() - t
    except Exception:
        took = float("inf")
    for s in socks:
        s.close()
    c.stop()
    return took

def body(binary):
    c = Cloud(binary)
    c.call("getUser", [("valtoken", "demo-token")])
    base = c.hwm()
    s = socket.create_connection(("127.0.0.1", c.port))
    s.sendall(b"POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 268435456\r\n\r\n")
    chunk = b"<" * (1 << 20)
    try:
        for _ in range(256):
            s.sendall(chunk)
        s.settimeout(30)
        s.recv(4096)
    except OSError:
        pass
    s.close()
    time.sleep(0.5)
    grown = c.hwm() - base
    c.stop()
    return grown / 1024.0

def wrk(binary, what):
    c = Cloud(binary)
    r = c.call("createFile", [("valtoken", "demo-token"), ("deviceid", DEV), ("serviceid", SVC),
                              ("parentid", "0"), ("filename", "bench.bin"), ("type", "0")])
    fid = re.search(r"<fileid[^>]*>(\d+)<", r).group(1)
    furl = f"{c.url}/svc/files/{DEV}/{SVC}/{fid}"
    req = urllib.request.Request(furl, os.urandom(65536), {"Cookie": "valtoken=demo-token"}, method="PUT")
    urllib.request.urlopen(req).read()
    if what == "get":
        cmd = ["wrk", "-t2", "-c200", f"-d{secs}s", "-H", "Cookie: valtoken=demo-token", furl]
    else:
        lua = f"{work}/list.lua"
        body = soap("listFiles", [("valtoken", "demo-token"), ("deviceid", DEV), ("serviceid", SVC),
                                  ("parentid", "0"), ("maxcount", "50")])
        with open(lua, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = [[' + body + ']]\n'
                    'wrk.headers["Content-Type"] = "text/xml"\nwrk.headers["SoapAction"] = "listFiles"\n')
        cmd = ["wrk", "-t2", "-c200", f"-d{secs}s", "-s", lua, c.url + "/svc/api"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    hwm = c.hwm() / 1024.0
    c.stop()
    return rps, errors, hwm

results = {}
def add(key, v):
    results.setdefault(key, []).append(v)

for r in range(rounds):
    for name, binary in (("before", before), ("after", after)):
        add((name, "slowloris"), slowloris(binary))
        add((name, "body"), body(binary))
        for what in ("get", "list"):
            rps, err, hwm = wrk(binary, what)
            add((name, what + " req/s"), rps)
            add((name, what + " errors"), err)
            add((name, what + " peak MiB"), hwm)
    print(f"round {r + 1}/{rounds} done", file=sys.stderr)

med = lambda k: statistics.median(results[k])
print(f"kxcloud hostile/heavy load, median of {rounds} rounds (wrk -t2 -c200 -d{secs}s)")
print(f"{'figure':44} {'before':>12} {'after':>12}")
rows = [("slowloris", f"new client answered with {held} half heads (s)"),
        ("body", "peak memory growth, 256 MiB unauth body (MiB)"),
        ("get req/s", "file GET 64 KiB: requests/s"), ("get errors", "file GET: errors"),
        ("get peak MiB", "file GET: peak memory (MiB)"),
        ("list req/s", "listFiles: requests/s"), ("list errors", "listFiles: errors"),
        ("list peak MiB", "listFiles: peak memory (MiB)")]
for key, label in rows:
    b, a = med(("before", key)), med(("after", key))
    fmt = lambda v: ">10 (none)" if v == float("inf") else f"{v:.2f}"
    print(f"{label:44} {fmt(b):>12} {fmt(a):>12}")
PY
