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
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  python3 -c "print(round(($end - $start) / 1e6, 1))"
}

# Per-column medians of the lines on standard input.
bench__median() {
  python3 -c '
import statistics, sys
rows = [[float(x) for x in line.split()] for line in sys.stdin if line.strip()]
print(" ".join(f"{statistics.median(col):g}" for col in zip(*rows)))'
}

bench_alternate() {
  local -a names=() commands=()
  while [ $# -ge 2 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local n=${#names[@]} round i k figure
  local -A lines=()
  for ((round = 0; round < bench_rounds; round++)); do
    for ((k = 0; k < n; k++)); do
      i=$(((round + k) % n))
      figure=$(${commands[$i]})
      [ -n "$figure" ] || {
        echo "$(basename "$0"): ${names[$i]} gave no figure in round $((round + 1))" >&2
        exit 1
      }
      lines[${names[$i]}]+="$figure"$'\n'
    done
  done
  for ((i = 0; i < n; i++)); do
    bench_median[${names[$i]}]=$(printf '%s' "${lines[${names[$i]}]}" | bench__median)
    bench_rounds_of[${names[$i]}]=$(printf '%s' "${lines[${names[$i]}]}" | awk '{print $1}' | xargs)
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
