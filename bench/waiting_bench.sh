#!/usr/bin/env bash
# Many packets waiting: COUNT packets (default 100000), far more than one run
# takes, copies of the demo packets under names in another order than their
# ages (random modification times over the last 30 days). One run of Vorn;
# prints how many it took, whether the ones it left are exactly the newest,
# untouched, and what the run cost: wall time and peak resident set.
#
#   bench/waiting_bench.sh [--count N] [--seed N] [--build DIR]
#
# The copies share their messages, so the groups' outputs are small (the
# duplicates go): the figures are those of the scan and the table.
set -euo pipefail

count=100000
seed=1
build=build-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--count N] [--seed N] [--build DIR]" >&2; exit 2 ;;
  esac
done
bin="$(cd "$build" && pwd)"
for program in vorn pktmake runstat; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program is missing: configure with -DVORN_BENCH=ON and build first" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-waiting.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/demo" "$work/inb"
"$bin/pktmake" demo "$work/demo" >/dev/null

# The inbound, and the list of its packets oldest first.
perl -e '
  my ($demo, $inb, $count, $seed) = @ARGV;
  srand($seed);
  opendir(my $d, $demo) or die; my @t = sort grep { /\.pkt$/ } readdir($d);
  my @bytes = map { local $/; open(my $f, "<", "$demo/$_") or die; binmode $f; <$f> } @t;
  my $now = time; my %age;
  for my $i (0 .. $count - 1) {
    my $name = sprintf("%08x.pkt", $i);
    open(my $f, ">", "$inb/$name") or die; binmode $f; print $f $bytes[$i % @bytes]; close $f;
    $age{$name} = $now - 86400 * 30 + int(rand(86400 * 30));
    utime($age{$name}, $age{$name}, "$inb/$name") or die;
  }
  print "$_ $age{$_}\n" for sort { $age{$a} <=> $age{$b} || $a cmp $b } keys %age;
' "$work/demo" "$work/inb" "$count" "$seed" >"$work/oldest-first"
sync

status=0
(cd "$work/inb" && "$bin/runstat" "$work/stat" "$bin/vorn" >"$work/transcript" 2>&1) || status=$?
read -r wall rss user sys <"$work/stat"

taken=$(grep -o '[0-9]* files to process' "$work/transcript" | cut -d' ' -f1)
left_expected=$((count - taken))
# The newest left_expected packets must be there with their ages.
untouched=$(perl -e '
  my ($list, $inb, $n) = @ARGV;
  open(my $f, "<", $list) or die; my @all = <$f>; chomp @all;
  for my $line (@all[@all - $n .. $#all]) {
    my ($name, $age) = split / /, $line;
    my @st = stat("$inb/$name");
    if (!@st || $st[9] != $age) { print "no: $name changed\n"; exit; }
  }
  print "yes\n";
' "$work/oldest-first" "$work/inb" "$left_expected")
left=$(find "$work/inb" -maxdepth 1 -name '*.pkt' | wc -l)

echo "packets waiting:      $count"
echo "taken by the run:     $taken (exit code $status)"
echo "newest left as they were: $untouched ($left_expected expected; $left packet files after the run, outputs included)"
echo "wall time:            $wall s (user $user s, system $sys s)"
echo "peak resident set:    $((rss / 1024)) MB ($rss kB)"
