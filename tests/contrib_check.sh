#!/bin/bash
# Checks the examples shipped in contrib/ as a node would use them: the
# wrapper parses and tosses only after a run that ended well, the cron line
# has its fields, and the systemd units verify (the built binary standing in
# for /usr/bin/vorn) where systemd-analyze can run.
#   tests/contrib_check.sh PATH-TO-BUILT-VORN
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
vorn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
contrib=$src/contrib
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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

# The cron line: five time fields, a user, the command.
grep -v '^#' "$contrib/vorn.cron" | grep -q '^[^ ]\+ [^ ]\+ [^ ]\+ [^ ]\+ [^ ]\+ [a-z_][a-z0-9_-]* /usr/bin/vorn ' ||
  fail "vorn.cron holds no cron line that runs /usr/bin/vorn"
echo "contrib: vorn.cron has its fields"

units=(vorn.service vorn.timer vorn.path)
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "contrib: systemd-analyze is not installed here: the units are not verified (skipped)"
  exit 0
fi
# A unit known to be good tells whether systemd-analyze can run here at all.
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$tmp/probe.service"
if ! (cd "$tmp" && systemd-analyze verify --man=no ./probe.service) >/dev/null 2>&1; then
  echo "contrib: systemd-analyze cannot run here: the units are not verified (skipped)"
  exit 0
fi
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
