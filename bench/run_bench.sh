#!/usr/bin/env bash
# Whole-run benchmark: Vorn against the floor program (the least I/O the job
# needs with the same safety) on a generated inbound directory.
#
#   bench/run_bench.sh [--size small|medium|large] [--runs N] [--seed N]
#                      [--damage] [--copies] [--build DIR]
#
# The pristine set is generated once per size and seed under
# ${TMPDIR:-/tmp}/vorn-bench and kept for later calls (remove that directory
# to free the space; a large set takes about 550 MB, and each run needs as
# much again for its copy). Each run copies the set into a fresh directory
# (not timed, followed by sync), runs Vorn there with its screen going to a
# file (the transcript), checks what it left with check_output, then does the
# same for the floor in another fresh copy: Vorn and floor take turns, so
# that a change in the machine's load hits both. The caches are warm for
# both: the copy has just read and written every file.
#
# --copies makes a set in which some 10 % of the messages come twice (packets
# delivered again under other names): what a dropped duplicate costs.
# --runs 0 only makes the set. Prints each run, then the medians of the wall times, their ratio and
# Vorn's peak resident set. CHECK_ARGS passes options to check_output (the
# index and buffer sizes that bound a sorted run).
set -euo pipefail

size=small
runs=3
seed=1
damage=
copies=
build=build-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --damage) damage=--damage; shift ;;
    --copies) copies=--copies; shift ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--size small|medium|large] [--runs N] [--seed N] [--damage] [--copies] [--build DIR]" >&2
       exit 2 ;;
  esac
done
case "$size" in small|medium|large) ;; *) echo "unknown size: $size" >&2; exit 2 ;; esac

bin="$(cd "$build" && pwd)"
for program in vorn pktmake floor check_output runstat; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program is missing: configure with -DVORN_BENCH=ON and build first (make bench)" >&2
    exit 2
  fi
done

root="${TMPDIR:-/tmp}/vorn-bench"
mkdir -p "$root"
pristine="$root/pristine-$size-$seed${damage:+-damaged}${copies:+-copies}"
stamp="$pristine.done"
work="$root/work"
trap 'rm -rf "$work"' EXIT

# The set, once: again only when the generator's source has changed since.
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
generator=$(cat "$source_dir/tools/generate.h" "$source_dir/tools/generate.cpp" | cksum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(head -n 1 "$stamp")" != "generator $generator" ]; then
  rm -rf "$pristine" "$stamp"
  echo "generating the $size set in $pristine"
  { echo "generator $generator"
    "$bin/pktmake" generate "$pristine" --size "$size" --seed "$seed" $damage $copies; } > "$stamp.tmp"
  mv "$stamp.tmp" "$stamp"
fi
tail -n +2 "$stamp"
[ "$runs" -gt 0 ] || exit 0  # --runs 0: only make the set

set_kb=$(du -sk "$pristine" | cut -f1)
free_kb=$(df -Pk "$root" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((set_kb * 2 + 102400)) ]; then
  echo "not enough room in $root: ${free_kb} KB free, a run needs about $((set_kb * 2)) KB" >&2
  exit 1
fi

div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# fresh_copy: the pristine set in $work, on disk.
fresh_copy() {
  rm -rf "$work"
  cp -a "$pristine" "$work"
  sync
}

# timed PROGRAM NAME: runs PROGRAM in $work, leaves "wall rss user sys" in $root/NAME.stat.
timed() {
  local status=0
  (cd "$work" && "$bin/runstat" "$root/$2.stat" "$1" > "$root/$2.transcript" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$2 ended with exit code $status; its last lines:" >&2
    tail -n 20 "$root/$2.transcript" >&2
    exit 1
  fi
}

vorn_wall=() floor_wall=() vorn_rss=() floor_rss=() vorn_cpu=() floor_cpu=()
for run in $(seq 1 "$runs"); do
  fresh_copy
  timed "$bin/vorn" vorn
  read -r wall rss user sys < "$root/vorn.stat"
  vorn_wall+=("$wall") vorn_rss+=("$rss") vorn_cpu+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  # shellcheck disable=SC2086
  check=$("$bin/check_output" "$pristine" "$work" ${CHECK_ARGS:-}) || { echo "$check" >&2; exit 1; }
  printf 'run %d  vorn  %8.3f s  (user %.2f s, sys %.2f s)  peak RSS %6.1f MB  %s\n' \
    "$run" "$wall" "$user" "$sys" "$(div "$rss" 1024)" "${check#check_output: }"

  fresh_copy
  timed "$bin/floor" floor
  read -r wall rss user sys < "$root/floor.stat"
  floor_wall+=("$wall") floor_rss+=("$rss") floor_cpu+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  check=ok
  if [ "$run" -eq 1 ]; then  # the floor does the same job: its output holds the same messages
    check=$("$bin/check_output" "$pristine" "$work" --unsorted) || { echo "$check" >&2; exit 1; }
    check="${check#check_output: }"
  fi
  printf 'run %d  floor %8.3f s  (user %.2f s, sys %.2f s)  peak RSS %6.1f MB  %s\n' \
    "$run" "$wall" "$user" "$sys" "$(div "$rss" 1024)" "$check"
done
rm -rf "$work"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

vm=$(median "${vorn_wall[@]}")
fm=$(median "${floor_wall[@]}")
echo
echo "size $size, seed $seed${damage:+, damaged}${copies:+, with copies}, $runs runs"
printf 'median wall time   vorn %.3f s   floor %.3f s   ratio vorn/floor %.2f\n' \
  "$vm" "$fm" "$(div "$vm" "$fm")"
# The processor time waits for no disk: steadier than the wall time on a
# machine whose disk others use too.
printf 'median CPU time    vorn %.3f s   floor %.3f s   (user + system)\n' \
  "$(median "${vorn_cpu[@]}")" "$(median "${floor_cpu[@]}")"
printf 'peak RSS           vorn %.1f MB (median %.1f MB)   floor %.1f MB\n' \
  "$(div "$(largest "${vorn_rss[@]}")" 1024)" \
  "$(div "$(median "${vorn_rss[@]}")" 1024)" \
  "$(div "$(largest "${floor_rss[@]}")" 1024)"
