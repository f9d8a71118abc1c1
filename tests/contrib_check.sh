#!/bin/bash
# Checks the examples shipped in contrib/ as a node would use them: the
# wrapper parses, passes its switches on, tosses only after a run that ended
# well and holds the inbound while the tosser works; the cron line has its
# fields, and the systemd units verify (the built binary standing in for
# /usr/bin/vorn) where systemd-analyze can run.
#   tests/contrib_check.sh PATH-TO-BUILT-VORN PATH-TO-BUILT-PKTMAKE
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
vorn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
pktmake=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
contrib=$src/contrib
tmp=$(mktemp -d)
pids=()  # background jobs still to be ended
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A stand-in tosser left waiting (a failed check) is let go.
  if [ -p "$tmp/release" ]; then
    exec 5<>"$tmp/release"
    exec 5>&-
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "contrib: $*" >&2
  exit 1
}

for script in "$contrib"/vorn-toss; do
  bash -n "$script" || fail "$(basename "$script") does not parse"
  [ -x "$script" ] || fail "$(basename "$script") is not executable"
done
echo "contrib: bash -n: scripts parse"

# The wrapper, with the built program first on PATH: an inbound that can be
# entered is merged, then tossed; a missing one gives Vorn's code 5 and no
# toss.
mkdir "$tmp/bin" "$tmp/inb"
ln -s "$vorn" "$tmp/bin/vorn"
printf 'not a packet but long enough to be listed by name, over sixty bytes\n' >"$tmp/inb/x.txt"
PATH=$tmp/bin:$PATH VORN_INBOUND=$tmp/inb VORN_TOSSER="touch $tmp/tossed" \
  "$contrib/vorn-toss" >/dev/null || fail "vorn-toss failed on a good inbound"
[ -e "$tmp/tossed" ] || fail "vorn-toss did not toss after a good run"
rm "$tmp/tossed"
status=0
PATH=$tmp/bin:$PATH VORN_INBOUND=$tmp/missing VORN_TOSSER="touch $tmp/tossed" \
  "$contrib/vorn-toss" >/dev/null 2>&1 || status=$?
[ "$status" -eq 5 ] || fail "vorn-toss on a missing inbound ended with $status, not 5"
[ ! -e "$tmp/tossed" ] || fail "vorn-toss tossed after a failed run"
echo "contrib: vorn-toss tosses after exit code 0 only"

# Every other code of Vorn's is passed on, and nothing is tossed: a vorn
# that only ends with the code stands in for the program.
mkdir "$tmp/codes"
printf '#!/bin/sh\nexit "$VORN_STAND_IN_CODE"\n' >"$tmp/codes/vorn"
chmod +x "$tmp/codes/vorn"
for code in 1 2 3 4 5 6 254 255; do
  status=0
  PATH=$tmp/codes:$PATH VORN_STAND_IN_CODE=$code VORN_INBOUND=$tmp/inb \
    VORN_TOSSER="touch $tmp/tossed" "$contrib/vorn-toss" >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$code" ] || fail "vorn-toss passed on $status for vorn's exit code $code"
  [ ! -e "$tmp/tossed" ] || fail "vorn-toss tossed after vorn's exit code $code"
done
echo "contrib: vorn-toss passes on every other exit code and does not toss"

# Its switches, or VORN_ARGS when it is given none, reach Vorn: a misspelt
# one ends the run with 2 before anything is touched, and nothing is tossed.
mkdir "$tmp/typo"
"$pktmake" demo "$tmp/typo" >/dev/null
# Names, sizes, times to the nanosecond and contents.
inbound_state() { (cd "$1" && ls -l --time-style=full-iso && sha256sum -- *); }
before=$(inbound_state "$tmp/typo")
for how in args env; do
  status=0
  if [ "$how" = args ]; then
    PATH=$tmp/bin:$PATH VORN_INBOUND=$tmp/typo VORN_TOSSER="touch $tmp/tossed" \
      "$contrib/vorn-toss" --dryrun >/dev/null 2>&1 || status=$?
  else
    PATH=$tmp/bin:$PATH VORN_INBOUND=$tmp/typo VORN_TOSSER="touch $tmp/tossed" \
      VORN_ARGS="-q --dryrun" "$contrib/vorn-toss" >/dev/null 2>&1 || status=$?
  fi
  [ "$status" -eq 2 ] || fail "vorn-toss with --dryrun ($how) ended with $status, not 2"
  [ ! -e "$tmp/tossed" ] || fail "vorn-toss tossed after an unknown switch ($how)"
  [ "$(inbound_state "$tmp/typo")" = "$before" ] ||
    fail "vorn-toss with --dryrun ($how) changed the inbound"
done
echo "contrib: vorn-toss passes its switches, or VORN_ARGS, on to vorn"

# The tosser works holding the inbound's lock: a run started meanwhile (the
# timer beside the mailer's hook) waits until it is done, and only then
# merges the packet that arrived meanwhile. The stand-in tosser says it has
# started through a FIFO and works until told to end through another.
mkdir "$tmp/held" "$tmp/arriving"
"$pktmake" demo "$tmp/held" >/dev/null
"$pktmake" demo "$tmp/arriving" >/dev/null
mkfifo "$tmp/events" "$tmp/release" "$tmp/second"
printf '#!/bin/sh\necho started >"$1"\nread -r _ <"$2"\n' >"$tmp/tosser"
chmod +x "$tmp/tosser"
# Opened both ways, the FIFO never blocks a writer: the wrapper's end is
# told there too, so a wrapper that never tosses cannot hang the check.
exec 4<>"$tmp/events"
{
  status=0
  PATH=$tmp/bin:$PATH VORN_INBOUND=$tmp/held VORN_TOSSER="$tmp/tosser $tmp/events $tmp/release" \
    "$contrib/vorn-toss" -q >"$tmp/wrapper.out" 2>&1 || status=$?
  echo "ended $status" >&4
} &
pids+=($!)
read -r event <&4
[ "$event" = started ] || fail "vorn-toss did not start the tosser ($event): $(cat "$tmp/wrapper.out")"
[ ! -s "$tmp/wrapper.out" ] || fail "vorn -q via vorn-toss printed: $(cat "$tmp/wrapper.out")"
for arrived in "$tmp/arriving"/*.[pP][kK][tT]; do break; done
cp "$arrived" "$tmp/held/arrived.pkt"
arrived_bytes=$(od -An -tx1 "$tmp/held/arrived.pkt")
(cd "$tmp/held" && exec "$vorn" --wait=3600) >"$tmp/second" 2>&1 &
second=$!
pids+=("$second")
exec 3<"$tmp/second"
waited=false
while IFS= read -r line <&3; do
  case $line in
    "Another run of Vorn is working in this directory"*)
      waited=true
      break
      ;;
  esac
done
$waited || fail "a run started while the tosser works did not wait for it"
# It cannot have the lock while the tosser holds it: still running, and the
# packet that arrived is as it was, not taken.
kill -0 "$second" 2>/dev/null || fail "the waiting run ended while the tosser works"
[ "$(od -An -tx1 "$tmp/held/arrived.pkt")" = "$arrived_bytes" ] ||
  fail "the waiting run touched a packet while the tosser works"
for leftover in "$tmp/held"/*.[kKnN][lLeE][lLwW]; do
  [ ! -e "$leftover" ] || fail "the waiting run made $(basename "$leftover")"
done
echo done >"$tmp/release"
read -r event <&4
[ "$event" = "ended 0" ] || fail "vorn-toss $event after the tosser ended"
rest=$(cat <&3)
status=0
wait "$second" || status=$?
[ "$status" -eq 0 ] || fail "the run that waited ended with $status: $rest"
grep -q "Reading ARRIVED.PKT" <<<"$rest" || fail "the run that waited did not merge the packet: $rest"
echo "contrib: a run started while vorn-toss's tosser works waits until it is done"

# The cron line: five time fields, a user, the command.
grep -v '^#' "$contrib/vorn.cron" | grep -q '^[^ ]\+ [^ ]\+ [^ ]\+ [^ ]\+ [^ ]\+ [a-z_][a-z0-9_-]* /usr/bin/vorn ' ||
  fail "vorn.cron holds no cron line that runs /usr/bin/vorn"
echo "contrib: vorn.cron has its fields"

# The units cannot be verified without systemd-analyze: the check ends
# there with code 77, which CTest counts as skipped; or fails where every
# test must run (VORN_REQUIRE_ALL=1, as CI sets it).
skip() {
  [ "${VORN_REQUIRE_ALL:-}" = 1 ] && fail "$*: the units are not verified, and VORN_REQUIRE_ALL=1 wants every test"
  echo "contrib: $*: the units are not verified (skipped)"
  exit 77
}
units=(vorn.service vorn.timer vorn.path)
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze is not installed here"
# A unit known to be good tells whether systemd-analyze can run here at all.
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$tmp/probe.service"
(cd "$tmp" && systemd-analyze verify --man=no ./probe.service) >/dev/null 2>&1 ||
  skip "systemd-analyze cannot run here"
for unit in "${units[@]}"; do
  sed "s#/usr/bin/vorn#$vorn#g" "$contrib/$unit" >"$tmp/$unit"
done
# It only warns of a line it ignores: any word about our units is a fault.
status=0
out=$(cd "$tmp" && systemd-analyze verify --man=no "${units[@]/#/./}" 2>&1) || status=$?
if [ "$status" -ne 0 ] || grep -q 'vorn' <<<"$out"; then
  echo "$out" >&2
  fail "systemd-analyze verify found faults in the units"
fi
echo "contrib: systemd-analyze verify: ${units[*]} ok"
