#!/usr/bin/env bash
# Whole-run benchmark: Vorn against the floor program (the least I/O the job
# needs with the same safety) on a generated inbound directory.
#
#   bench/run_bench.sh [--size small|medium|large] [--runs N] [--seed N]
#                      [--damage] [--copies] [--bundled] [--build DIR]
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
# --bundled measures the bundles instead of the floor: the set packed five
# packets to a bundle (ZIP, deflated by Debian's zip, under the names a
# binkley-style outbound gives them, 0000001a.mo0), kept beside the set,
# and `vorn --unpack` on a fresh copy of the bundles takes turns with `vorn`
# on a fresh copy of the same packets unbundled; both outputs are checked.
# It prints the ratio of the medians (the aim: at most 2.0) and the peak
# resident set of vorn --unpack (the aim: at most 24 MB).
# --runs 0 only makes the set. Prints each run, then the medians of the wall times, their ratio and
# Vorn's peak resident set. CHECK_ARGS passes options to check_output (the
# index and buffer sizes that bound a sorted run).
set -euo pipefail

size=small
runs=3
seed=1
damage=
copies=
bundled=
build=build-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --damage) damage=--damage; shift ;;
    --copies) copies=--copies; shift ;;
    --bundled) bundled=yes; shift ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--size small|medium|large] [--runs N] [--seed N] [--damage] [--copies] [--bundled] [--build DIR]" >&2
       exit 2 ;;
  esac
done
case "$size" in small|medium|large) ;; *) echo "unknown size: $size" >&2; exit 2 ;; esac
# A damaged member comes out under a fresh packet name, so its .bad could
# not be matched with its source: the bundles are measured on a sound set.
if [ -n "$bundled" ] && [ -n "$damage" ]; then
  echo "--bundled and --damage do not go together" >&2
  exit 2
fi
if [ -n "$bundled" ] && ! command -v zip >/dev/null 2>&1; then
  echo "zip is missing: install Debian's zip (make bench BUNDLED=1 does)" >&2
  exit 2
fi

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

# The bundles, once per set: five packets (in the order of their names) to
# a bundle, which takes the modification time of its newest packet, as a
# packer that bundles what waits in an outbound would make them. The other
# files of the set (AREAS.BBS) are copied as they are.
bundles="$pristine-bundled"
# Made again when the set or the way it is packed changes.
packing="$(cat "$stamp")
packed five packets to a bundle with zip -j -q"
if [ -n "$bundled" ] && { [ ! -f "$bundles.done" ] || [ "$(cat "$bundles.done")" != "$packing" ]; }; then
  rm -rf "$bundles" "$bundles.done"
  echo "packing the set into bundles in $bundles"
  mkdir "$bundles.tmp"
  days=(mo tu we th fr sa su)
  packets=()
  while IFS= read -r name; do packets+=("$name"); done < <(
    cd "$pristine" && find . -maxdepth 1 -type f -iname '*.pkt' -printf '%f\n' | LC_ALL=C sort)
  for ((i = 0; i * 5 < ${#packets[@]}; i++)); do
    bundle=$(printf '%08x.%s%d' "$i" "${days[i % 7]}" $(((i / 7) % 10)))
    members=("${packets[@]:i * 5:5}")
    (cd "$pristine" && zip -j -q "$bundles.tmp/$bundle" "${members[@]}")
    newest=$(cd "$pristine" && ls -t -- "${members[@]}" | head -n 1)
    touch -r "$pristine/$newest" "$bundles.tmp/$bundle"
  done
  find "$pristine" -maxdepth 1 -type f ! -iname '*.pkt' -exec cp -a {} "$bundles.tmp/" \;
  mv "$bundles.tmp" "$bundles"
  printf '%s\n' "$packing" > "$bundles.done"
fi
if [ -n "$bundled" ]; then
  count=$(find "$bundles" -maxdepth 1 -type f -printf '%f\n' |
    grep -ci '^[0-9a-f]\{8\}\.\(mo\|tu\|we\|th\|fr\|sa\|su\)[0-9a-z]$' || true)
  echo "bundles: $count of up to five packets, $(du -sk "$bundles" | cut -f1) KB" \
    "(the packets: $(du -sk "$pristine" | cut -f1) KB)"
fi
[ "$runs" -gt 0 ] || exit 0  # --runs 0: only make the set

set_kb=$(du -sk "$pristine" | cut -f1)
bundles_kb=0
[ -z "$bundled" ] || bundles_kb=$(du -sk "$bundles" | cut -f1)
need_kb=$((set_kb * 2 + bundles_kb))
free_kb=$(df -Pk "$root" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((need_kb + 102400)) ]; then
  echo "not enough room in $root: ${free_kb} KB free, a run needs about ${need_kb} KB" >&2
  exit 1
fi

div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# fresh_copy [SET]: the pristine set (or SET) in $work, on disk.
fresh_copy() {
  rm -rf "$work"
  cp -a "${1:-$pristine}" "$work"
  sync
}

# timed NAME PROGRAM [ARG...]: runs PROGRAM in $work, leaves "wall rss user
# sys" in $root/NAME.stat.
timed() {
  local name="$1" status=0
  shift
  (cd "$work" && "$bin/runstat" "$root/$name.stat" "$@" > "$root/$name.transcript" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name ended with exit code $status; its last lines:" >&2
    tail -n 20 "$root/$name.transcript" >&2
    exit 1
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

# one_run RUN NAME LABEL SET CHECK PROGRAM [ARG...]: PROGRAM run in a fresh
# copy of SET (the pristine set when SET is empty), its figures appended to
# the arrays NAME_wall, NAME_rss and NAME_cpu, and a line printed. CHECK says
# how its output is checked: "sorted" as Vorn's, "unsorted" as the floor's
# (the same messages), "no" not at all.
one_run() {
  local run="$1" name="$2" label="$3" set="$4" how="$5" check=ok
  shift 5
  fresh_copy ${set:+"$set"}
  timed "$name" "$@"
  read -r wall rss user sys < "$root/$name.stat"
  local -n walls="${name}_wall" rsss="${name}_rss" cpus="${name}_cpu"
  walls+=("$wall") rsss+=("$rss") cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  case "$how" in
    # shellcheck disable=SC2086
    sorted) check=$("$bin/check_output" "$pristine" "$work" ${CHECK_ARGS:-}) || { echo "$check" >&2; exit 1; } ;;
    unsorted) check=$("$bin/check_output" "$pristine" "$work" --unsorted) || { echo "$check" >&2; exit 1; } ;;
  esac
  printf 'run %d  %-24s %8.3f s  (user %.2f s, sys %.2f s)  peak RSS %6.1f MB  %s\n' \
    "$run" "$label" "$wall" "$user" "$sys" "$(div "$rss" 1024)" "${check#check_output: }"
}

# summary A LABEL_A B LABEL_B RATIO AIM: the medians of the runs of A and B
# (the arrays A_wall, A_cpu and A_rss, and B's), the ratio of their wall
# times as RATIO (a printf format) words it, and their peak resident sets,
# with AIM after A's median.
summary() {
  local -n a_wall="$1_wall" a_cpu="$1_cpu" a_rss="$1_rss" b_wall="$3_wall" b_cpu="$3_cpu" b_rss="$3_rss"
  local am bm
  am=$(median "${a_wall[@]}")
  bm=$(median "${b_wall[@]}")
  # shellcheck disable=SC2059
  printf "median wall time   %s %.3f s   %s %.3f s   $5\n" "$2" "$am" "$4" "$bm" "$(div "$am" "$bm")"
  # The processor time waits for no disk: steadier than the wall time on a
  # machine whose disk others use too.
  printf 'median CPU time    %s %.3f s   %s %.3f s   (user + system)\n' \
    "$2" "$(median "${a_cpu[@]}")" "$4" "$(median "${b_cpu[@]}")"
  printf 'peak RSS           %s %.1f MB (median %.1f MB%s)   %s %.1f MB\n' \
    "$2" "$(div "$(largest "${a_rss[@]}")" 1024)" "$(div "$(median "${a_rss[@]}")" 1024)" "$6" \
    "$4" "$(div "$(largest "${b_rss[@]}")" 1024)"
}

# The bundles: vorn --unpack on the bundles, then vorn on the packets; each
# time every bundle must be taken and gone, every message in the outputs once.
if [ -n "$bundled" ]; then
  unpack_wall=() vorn_wall=() unpack_rss=() vorn_rss=() unpack_cpu=() vorn_cpu=()
  for run in $(seq 1 "$runs"); do
    one_run "$run" unpack "vorn --unpack, bundles" "$bundles" sorted "$bin/vorn" --unpack
    one_run "$run" vorn "vorn, packets" "" sorted "$bin/vorn"
  done
  rm -rf "$work"
  echo
  echo "size $size, seed $seed${copies:+, with copies}, bundled five packets to a bundle, $runs runs"
  summary unpack "vorn --unpack" vorn vorn "ratio %.2f (aim: at most 2.0)" "; aim: at most 24 MB"
  exit 0
fi

vorn_wall=() floor_wall=() vorn_rss=() floor_rss=() vorn_cpu=() floor_cpu=()
for run in $(seq 1 "$runs"); do
  one_run "$run" vorn vorn "" sorted "$bin/vorn"
  # The floor does the same job: its first output holds the same messages.
  one_run "$run" floor floor "" "$([ "$run" -eq 1 ] && echo unsorted || echo no)" "$bin/floor"
done
rm -rf "$work"

echo
echo "size $size, seed $seed${damage:+, damaged}${copies:+, with copies}, $runs runs"
summary vorn vorn floor floor "ratio vorn/floor %.2f" ""
