#!/usr/bin/env bash
# HBStream__sendTo against cp copying the same 256 MiB file, in alternating
# rounds (KX_BENCH_ROUNDS, default 5); prints the median copy time of each
# and the ratio sendTo / cp of the medians (below 1: ours is faster).
# Builds the benchmark into build/ when needed. The Google Benchmark form
# (build/bench/bench_sendto) runs both sides back to back instead.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_need cp python3
cmake -S . -B build >/dev/null
cmake --build build -j2 --target bench_sendto >/dev/null
driver=build/bench/bench_sendto

work=$(mktemp -d /tmp/bench_sendto.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/source"

ours() { bench_ms "$driver" copy "$work/source" "$work/ours"; }
anchor() { bench_ms cp "$work/source" "$work/cp"; }
bench_alternate sendTo ours cp anchor
bench_report "256 MiB copy" ms sendTo cp
