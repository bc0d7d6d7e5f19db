# shellcheck shell=bash
# Sourced by the benchmark scripts: this project and its anchor measured in
# alternating rounds, reported as the median of each side and the ratio of
# the medians. On a shared machine one noisy moment then spoils one round of
# one side, not the ratio.
#
#   bench_alternate NAME COMMAND [NAME COMMAND]...
#     Runs every COMMAND (a function or program printing one line of
#     numbers, the first being the figure compared) once per round, for
#     $bench_rounds rounds (KX_BENCH_ROUNDS, default 5). Each round starts
#     one place further along the list, so that no side always runs first
#     or last. Sets bench_median[NAME] to the per-column medians and
#     bench_rounds_of[NAME] to the figures of every round.
#   bench_ratio A B        median[A] / median[B] (first column), 3 decimals
#   bench_report LABEL UNIT A B
#     "LABEL: A m UNIT, B m UNIT, ratio A/B r" and the rounds behind it.
#   bench_ms COMMAND...    wall milliseconds of COMMAND (its output dropped)
#   bench_need TOOL...     exits with a message when a tool is missing

bench_rounds=${KX_BENCH_ROUNDS:-5}
declare -A bench_median=() bench_rounds_of=()

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || {
      echo "$(basename "$0"): $tool is missing (./kx deps installs it)" >&2
      exit 1
    }
  done
}

bench_ms() {
  local _bench_start _bench_end
  _bench_start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  _bench_end=$(date +%s%N)
  python3 -c "print(round(($_bench_end - $_bench_start) / 1e6, 1))"
}

# Per-column medians of the lines on standard input.
bench__median() {
  python3 -c '
import statistics, sys
rows = [[float(x) for x in line.split()] for line in sys.stdin if line.strip()]
print(" ".join(f"{statistics.median(col):g}" for col in zip(*rows)))'
}

# Its locals carry a prefix: bash scoping is dynamic, so the commands it
# calls would otherwise see them in place of the script's own variables.
bench_alternate() {
  local -a _bench_names=() _bench_commands=()
  while [ $# -ge 2 ]; do
    _bench_names+=("$1")
    _bench_commands+=("$2")
    shift 2
  done
  local _bench_count=${#_bench_names[@]} _bench_round _bench_i _bench_k _bench_figure _bench_name
  local -A _bench_lines=()
  for ((_bench_round = 0; _bench_round < bench_rounds; _bench_round++)); do
    for ((_bench_k = 0; _bench_k < _bench_count; _bench_k++)); do
      _bench_i=$(((_bench_round + _bench_k) % _bench_count))
      _bench_name=${_bench_names[$_bench_i]}
      _bench_figure=$(${_bench_commands[$_bench_i]})
      [ -n "$_bench_figure" ] || {
        echo "$(basename "$0"): $_bench_name gave no figure in round $((_bench_round + 1))" >&2
        exit 1
      }
      _bench_lines[$_bench_name]+="$_bench_figure"$'\n'
    done
  done
  for _bench_name in "${_bench_names[@]}"; do
    bench_median[$_bench_name]=$(printf '%s' "${_bench_lines[$_bench_name]}" | bench__median)
    bench_rounds_of[$_bench_name]=$(printf '%s' "${_bench_lines[$_bench_name]}" | awk '{print $1}' | xargs)
  done
}

bench_ratio() {
  local a=${bench_median[$1]%% *} b=${bench_median[$2]%% *}
  python3 -c "print(f'{$a / $b:.3f}' if $b else 'n/a')"
}

bench_report() {
  local label=$1 unit=$2 a=$3 b=$4
  echo "$label: $a ${bench_median[$a]%% *} $unit, $b ${bench_median[$b]%% *} $unit," \
    "ratio $a/$b $(bench_ratio "$a" "$b") (medians of $bench_rounds alternating rounds)"
  echo "    rounds: $a ${bench_rounds_of[$a]}; $b ${bench_rounds_of[$b]}"
}

# start_kxcloud DIR [ARGS...]
#   Runs build/tools/kxcloud/kxcloud with its data in DIR/data and ARGS
#   (--seed demo, --seed-tree, fault switches...) as a background job of
#   the calling shell and waits (up to 2 minutes, for large seeded trees)
#   for its base URL. Sets kxcloud_pid and kxcloud_url; the caller stops it
#   (kill "$kxcloud_pid") in its own clean-up.
#   kxcloud_create URL NAME [PARENTID [TYPE]]
#     Creates a file (TYPE 0) or folder (1) in the demo cloud service;
#     prints its file id.
start_kxcloud() {
  local dir=$1 _
  shift
  mkdir -p "$dir"
  build/tools/kxcloud/kxcloud --data "$dir/data" --listen 127.0.0.1:0 "$@" > "$dir/kxcloud.out" &
  kxcloud_pid=$!
  for _ in $(seq 2400); do
    [ -s "$dir/kxcloud.out" ] && break
    kill -0 "$kxcloud_pid" 2>/dev/null || { echo "kxcloud ended before serving" >&2; return 1; }
    sleep 0.05
  done
  kxcloud_url=$(head -n1 "$dir/kxcloud.out")
  [ -n "$kxcloud_url" ] || { echo "kxcloud did not print its address" >&2; return 1; }
}

kxcloud_create() {
  local url=$1 name=$2 parent=${3:-0} type=${4:-0}
  curl -s -H 'SoapAction: createFile' --data-binary @- "$url/svc/api" <<XML |
<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><createFile><valtoken>demo-token</valtoken><deviceid>kxcloud-dev</deviceid><serviceid>6b786364-0000-4000-8000-000000000001</serviceid><parentid>$parent</parentid><filename>$name</filename><type>$type</type></createFile></soapenv:Body></soapenv:Envelope>
XML
    sed -n 's/.*<fileid[^>]*>\([0-9]*\)<.*/\1/p'
}
