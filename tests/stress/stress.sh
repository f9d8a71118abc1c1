#!/usr/bin/env bash
# The stress test as a node lives: mail arrives in the inbound while runs of
# Vorn start from the mailer's hook and, every few tenths of a second, on
# their own, overlapping one another; then a final run, and every message
# delivered must be in the outputs exactly once.
#
#   stress.sh [--mode binkd|writer] [--seconds N] [--vorn PATH] [--tool PATH]
#             [--keep]
#
# binkd:  two binkd nodes on 127.0.0.1, 2:5020/1 polling 2:5020/2 again and
#         again; the driver queues netmail packets in the sender's outbound
#         (files listed with "^" in 139c0002.flo, the BSO .bsy flag held
#         while it changes the list); the receiver's `exec "!hook *F" *.pkt`
#         starts Vorn in the background in the inbound after each packet.
# writer: no mailer; stress_tool writes packets under a temporary name and
#         renames them into *.pkt at random short intervals, and calls the
#         same hook after each.
# In both, runs of Vorn also start every 0.2 to 0.5 s, now and then two at
# once (while fewer than STRESS_MAX_RUNS are running), for the N seconds of
# mail; then the mail is
# drained, the runs finish, a final run follows and the inbound is checked.
#
# Environment: STRESS_MODE, STRESS_SECONDS (defaults for the switches),
# STRESS_MAX_RUNS (8), STRESS_DRAIN_SECONDS (runs still going after it are
# killed and count as failed; 180), STRESS_CAP_BYTES (the inbound size at
# which feeding stops early, so a runaway cannot fill the disk; 256 MiB),
# STRESS_VORN_ARGS (extra arguments for every run), STRESS_WAIT_CODE (the
# exit code of a run that gave up waiting for another: 4, the program's own;
# every other code but 0, and every signal, is a failed run).
#
# Exit code 0 when no message is lost, duplicated or altered, no run failed
# and the inbound never held more than twice the mail delivered (a source and
# its merged copy side by side, between a flush and the deletion of the
# source); 1 otherwise; 2 on a usage or set-up error.
set -u

mode=${STRESS_MODE:-binkd}
seconds=${STRESS_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
vorn=$here/../../build/vorn
tool=$here/../../build/stress_tool
keep=0
max_runs=${STRESS_MAX_RUNS:-8}
drain_seconds=${STRESS_DRAIN_SECONDS:-180}
cap_bytes=${STRESS_CAP_BYTES:-268435456}
wait_code=${STRESS_WAIT_CODE:-4}

while [ $# -gt 0 ]; do
  case $1 in
    --mode) mode=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --vorn) vorn=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: stress.sh [--mode binkd|writer] [--seconds N] [--vorn PATH] [--tool PATH] [--keep]" >&2
       exit 2 ;;
  esac
done
case $mode in binkd|writer) ;; *) echo "stress: unknown mode $mode" >&2; exit 2 ;; esac
for f in "$vorn" "$tool"; do
  [ -x "$f" ] || { echo "stress: $f is not built" >&2; exit 2; }
done
vorn=$(cd "$(dirname "$vorn")" && pwd)/$(basename "$vorn")
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

binkd_bin=$(command -v binkd || { [ -x /usr/sbin/binkd ] && echo /usr/sbin/binkd; })
if [ "$mode" = binkd ] && [ -z "$binkd_bin" ]; then
  echo "stress: binkd is not installed (apt-get install binkd); using the writer instead"
  mode=writer
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stress.XXXXXX")
inbound=$work/inbound
mkdir -p "$inbound" "$work/pids" "$work/out"
runs_log=$work/runs.log
delivered_log=$work/delivered.log
: > "$runs_log"
: > "$delivered_log"
stop=$work/stop          # the sampler ends when it exists
feed_end=$work/feed-end  # the feeding loops end when it exists
started=()               # background processes of this script, by id

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
feeding() { [ ! -e "$feed_end" ] && [ ! -e "$stop.cap" ]; }
running_runs() { find "$work/pids" -type f | wc -l; }

# Ends what this script started, each by its id: the loops and servers, then
# any run of Vorn still going (the runner records each run's id).
cleanup() {
  : > "$feed_end"
  : > "$stop"
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  [ -e "$work/poll.pid" ] && kill "$(cat "$work/poll.pid")" 2>/dev/null
  for f in "$work"/pids/*; do
    [ -e "$f" ] && kill -9 "$(basename "$f")" 2>/dev/null
  done
  wait 2>/dev/null
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "stress: kept $work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# One run of Vorn in the inbound, as a sysop starts it: its id recorded while
# it runs, "SOURCE CODE" appended to runs.log when it ends; the transcript is
# kept only when the code is not 0.
cat > "$work/runvorn.sh" <<EOF
#!/bin/sh
cd "$inbound" || exit 1
out="$work/out/\$1.\$\$"
env -u TERM "$vorn" ${STRESS_VORN_ARGS:-} > "\$out" 2>&1 < /dev/null &
pid=\$!
: > "$work/pids/\$pid"
wait \$pid
rc=\$?
rm -f "$work/pids/\$pid"
echo "\$1 \$rc" >> "$runs_log"
[ \$rc = 0 ] && rm -f "\$out"
exit 0
EOF
chmod +x "$work/runvorn.sh"

# The mailer's after-packet hook: starts a run and returns at once.
cat > "$work/hook.sh" <<EOF
#!/bin/sh
"$work/runvorn.sh" hook > /dev/null 2>&1 < /dev/null &
exit 0
EOF
chmod +x "$work/hook.sh"

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    [ "$p" = "${1:-0}" ] && continue
    if command -v ss > /dev/null; then
      ss -Hltn "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return 0; }
    elif ! (exec 3<> "/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"; return 0
    fi
  done
  return 1
}

# binkd configuration of one node: NAME ADDRESS PORT INBOUND OTHER-NODE-LINE [EXTRA]
binkd_config() {
  local name=$1 address=$2 port=$3 in=$4 node=$5 extra=${6:-}
  mkdir -p "$work/$name/outb" "$in"
  cat > "$work/$name.cfg" <<EOF
log $work/$name.log
loglevel 4
conlog 0
domain fidonet $work/$name/outb 2
address $address@fidonet
sysname "vorn stress $name"
location "loopback"
sysop "stress"
nodeinfo 115200,TCP,BINKP
iport $port
listen 127.0.0.1
pid-file $work/$name.pid
inbound $in
inbound-nonsecure $in
temp-inbound $in
kill-old-bsy 10m
$node
$extra
EOF
}

# ---- the mail ---------------------------------------------------------------
sessions="0 (no mailer)"
start=$(now)
"$tool" sample "$inbound" "$stop" "$work/largest" "$cap_bytes" &
started+=($!)

if [ "$mode" = binkd ]; then
  recv_port=$(free_port) && send_port=$(free_port "$recv_port") || {
    echo "stress: no free port" >&2; exit 2; }
  spool=$work/spool
  mkdir -p "$spool"
  binkd_config receiver 2:5020/2 "$recv_port" "$inbound" "node 2:5020/1 - stresspw" \
    "exec \"!$work/hook.sh *F\" *.pkt"
  binkd_config sender 2:5020/1 "$send_port" "$work/sender/inbound" \
    "node 2:5020/2 127.0.0.1:$recv_port stresspw"
  outb=$work/sender/outb
  flo=$outb/139c0002.flo   # net 5020 = 0x139c, node 2
  bsy=$outb/139c0002.bsy

  "$binkd_bin" -s "$work/receiver.cfg" > /dev/null 2>&1 &
  started+=($!)
  for i in $(seq 1 50); do
    grep -q . < <(ss -Hltn "sport = :$recv_port" 2>/dev/null) && break
    sleep 0.1
  done

  # Queues packets in the sender's outbound while feeding lasts, as a tosser
  # does: each packet is written to the spool, and the packets written so
  # far are added to the flow file whenever its .bsy flag can be taken (not
  # while binkd is in a session with the node).
  (
    serial=1
    pending=()
    queue() {  # the pending packets into the flow file, if the flag is free
      [ ${#pending[@]} -eq 0 ] && return 0
      (set -C; : > "$bsy") 2> /dev/null || return 1
      printf '^%s\n' "${pending[@]}" >> "$flo"
      rm -f "$bsy"
      pending=()
    }
    while feeding; do
      count=$((1 + RANDOM % 30))
      name=$(printf '%08x' "$serial")
      "$tool" packet "$spool/$name.pkt" "$serial" "$count" > "$work/packet.out" || exit 1
      echo "$name.pkt $(cat "$work/packet.out")" >> "$work/queued.log"
      pending+=("$spool/$name.pkt")
      serial=$((serial + count))
      queue
      sleep "0.$(printf '%03d' $((RANDOM % 120)))"
    done
    for i in $(seq 1 500); do queue && break; sleep 0.01; done
  ) &
  feeder=$!
  started+=($feeder)

  # Polls the receiver, session after session, until told to stop.
  (
    while [ ! -e "$work/poll-end" ]; do
      timeout 60 "$binkd_bin" -p -P 2:5020/2 "$work/sender.cfg" > /dev/null 2>&1 &
      echo $! > "$work/poll.pid"
      wait $!
      sleep "0.$((RANDOM % 3 + 1))"
    done
  ) &
  poller=$!
  started+=($poller)
else
  "$tool" writer "$inbound" "$seconds" 1 "$delivered_log" "$RANDOM" "$work/hook.sh" &
  feeder=$!
  started+=($feeder)
fi

# Runs of Vorn of their own, every few tenths of a second, overlapping.
(
  while feeding; do
    for j in $(seq 1 $((1 + (RANDOM % 3 == 0)))); do
      if [ "$(running_runs)" -lt "$max_runs" ]; then
        "$work/runvorn.sh" extra &
      else
        echo skipped >> "$work/skipped.log"
      fi
    done
    sleep "0.$((RANDOM % 4 + 2))"
  done
  wait
) &
extra_loop=$!
started+=($extra_loop)

# The mail flows for the time asked, or until the inbound runs away.
deadline=$(awk -v s="$(now)" -v n="$seconds" 'BEGIN { printf "%d", s + n }')
while [ "$(date +%s)" -lt "$deadline" ] && [ ! -e "$stop.cap" ]; do sleep 0.2; done
: > "$feed_end"
capped=""
[ -e "$stop.cap" ] && capped="feeding stopped early: the inbound passed $cap_bytes bytes"
if [ "$mode" = writer ]; then
  [ -n "$capped" ] && kill "$feeder" 2>/dev/null
  wait "$feeder"
fi
fed=$(elapsed "$start")

# Drains the outbound: polls go on until every queued packet has gone.
if [ "$mode" = binkd ]; then
  wait "$feeder"
  for i in $(seq 1 300); do
    [ -n "$(find "$spool" -name '*.pkt' -print -quit)" ] || break
    [ -n "$capped" ] && break
    sleep 0.2
  done
  : > "$work/poll-end"
  wait "$poller"
  # A packet is delivered once binkd has deleted it from the spool after
  # the receiver confirmed it.
  while read -r name first n bytes; do
    [ -e "$spool/$name" ] || echo "$name $first $n $bytes" >> "$delivered_log"
  done < "$work/queued.log"
  kill "$(cat "$work/receiver.pid" 2>/dev/null || echo 0)" 2>/dev/null
  sessions=$(grep -c 'done (from' "$work/receiver.log")
  received=$(grep -c 'rcvd: ' "$work/receiver.log")
fi

# Every run ends before the final one; one still going at the bound is killed.
wait "$extra_loop"
for i in $(seq 1 $((drain_seconds * 5))); do
  [ "$(running_runs)" -eq 0 ] && break
  sleep 0.2
done
killed=0
for f in "$work"/pids/*; do
  [ -e "$f" ] || continue
  kill -9 "$(basename "$f")" 2>/dev/null && killed=$((killed + 1))
done
sleep 0.5
"$work/runvorn.sh" final
final_code=$(awk '$1 == "final" { print $2 }' "$runs_log")
: > "$stop"
wait "${started[0]}"
total=$(elapsed "$start")

# ---- the figures --------------------------------------------------------------
check=$("$tool" check "$inbound" "$delivered_log")
check_rc=$?
largest=$(cat "$work/largest" 2>/dev/null || echo 0)
delivered_bytes=$(awk '{ s += $4 } END { printf "%d", s }' "$delivered_log")
packets=$(wc -l < "$delivered_log")
skipped=$(cat "$work/skipped.log" 2>/dev/null | wc -l)
read -r runs hook extra done gave_up failed codes < <(awk -v wc="$wait_code" '
  { n++; src[$1]++; c[$2]++
    if ($2 == 0) ok++
    else if ($2 == wc) gave++
    else bad++ }
  END { s = ""; for (k in c) s = s (s == "" ? "" : ",") c[k] "*" k
        printf "%d %d %d %d %d %d %s\n", n, src["hook"], src["extra"], ok, gave, bad, s }' "$runs_log")
ratio=$(awk -v a="$largest" -v b="$delivered_bytes" 'BEGIN { printf "%.2f", b ? a / b : 0 }')

echo "stress ($mode): ${fed} s of mail, ${total} s in all"
echo "sessions: $sessions"
echo "$check" | sed -n 1p
[ "$mode" = binkd ] && echo "  (the receiver logged $received packets received)"
echo "runs: $runs (hook $hook, extra $extra, final 1; $skipped extra starts skipped while $max_runs ran)"
echo "  done $done, gave up waiting $gave_up, failed $failed (killed at the drain bound $killed); exit codes (runs*code) $codes"
echo "$check" | sed -n '2,$p'
echo "largest inbound size: $largest bytes ($ratio x the $delivered_bytes bytes delivered)"
[ -n "$capped" ] && echo "$capped"

reasons=()
[ "$check_rc" -ne 0 ] && reasons+=("messages lost, duplicated or altered")
[ "$failed" -gt 0 ] && reasons+=("$failed runs failed")
[ "${final_code:-x}" != 0 ] && reasons+=("the final run ended with ${final_code:-no code}")
[ "$largest" -gt $((2 * delivered_bytes)) ] && reasons+=("the inbound outgrew the mail delivered")
[ "$packets" -eq 0 ] && reasons+=("no mail was delivered")
if [ ${#reasons[@]} -eq 0 ]; then
  echo "stress: PASS"
  exit 0
fi
joined=$(printf '%s; ' "${reasons[@]}")
echo "stress: FAIL (${joined%; })"
for f in "$work"/out/*; do
  [ -e "$f" ] && { echo "--- transcript of a run that ended with a code, $(basename "$f"):"; tail -5 "$f"; break; }
done
exit 1
