#!/usr/bin/env bash
# What the coloured screen costs against a transcript: Vorn on fresh copies
# of a benchmark set (made by run_bench.sh), in turn with its output to a
# file (the transcript) and to an 80 x 25 terminal (a pseudo-terminal that
# script(1) opens; TERM=xterm, so the screen is drawn in colour).
#
#   bench/terminal_cost.sh [--build DIR] [--size small|medium|large] [--runs N]
#
# Prints each run's wall and CPU time (user + system, of Vorn alone) and the
# medians' ratio terminal / transcript.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
size=medium
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--size small|medium|large] [--runs N]" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build" && pwd)
root="${TMPDIR:-/tmp}/vorn-bench"
pristine="$root/pristine-$size-1"
[ -d "$pristine" ] || bash bench/run_bench.sh --build "$build" --size "$size" --runs 0
command -v script >/dev/null || { echo "script(1) is needed (package bsdutils)" >&2; exit 2; }
work="$root/work-terminal"

fresh_copy() { rm -rf "$work"; cp -a "$pristine" "$work"; sync; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tw=() tc=() sw=() sc=()
for run in $(seq 1 "$runs"); do
  fresh_copy
  (cd "$work" && "$bin/runstat" "$root/transcript.stat" "$bin/vorn" > "$root/transcript.out" 2>&1)
  read -r wall rss user sys < "$root/transcript.stat"
  tw+=("$wall") tc+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  fresh_copy
  (cd "$work" && TERM=xterm script -qec "stty cols 80 rows 25; $bin/runstat $root/screen.stat $bin/vorn" /dev/null > /dev/null)
  read -r wall rss user sys < "$root/screen.stat"
  sw+=("$wall") sc+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  printf 'run %d  transcript %6.3f s (CPU %.3f s)   screen %6.3f s (CPU %.3f s)\n' \
    "$run" "${tw[-1]}" "${tc[-1]}" "${sw[-1]}" "${sc[-1]}"
done
rm -rf "$work"
mt=$(median "${tw[@]}") ms=$(median "${sw[@]}") ct=$(median "${tc[@]}") cs=$(median "${sc[@]}")
printf '\nsize %s, %d runs: median wall  transcript %.3f s  screen %.3f s  ratio %.2f\n' \
  "$size" "$runs" "$mt" "$ms" "$(awk -v a="$ms" -v b="$mt" 'BEGIN { print a / b }')"
printf 'median CPU   transcript %.3f s  screen %.3f s  ratio %.2f\n' \
  "$ct" "$cs" "$(awk -v a="$cs" -v b="$ct" 'BEGIN { print a / b }')"
