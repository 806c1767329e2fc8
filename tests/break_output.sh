#!/usr/bin/env bash
# Standard output that cannot take the transcript:
# - a FIFO whose reader stopped reading (the test holds it open and never reads): once the pipe
#   is full the program waits to write, and SIGINT, SIGHUP (Ctrl-C: status 255) and SIGTERM
#   (Ctrl-Break: the walk stops into the summary, status 128, the report complete) still end the
#   run; the summary and the closing messages then do not block again;
# - a pipe whose reader went away (EPIPE): the run ends as on Ctrl-C, status 255;
# - a device that fails every write (/dev/full): the run counts one error (status 255) and says
#   so once on standard error, whether the failure shows during the walk or only when the rows
#   still on the screen are written out at exit.
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

[ -r /proc/self/syscall ] || { echo "SKIP: no /proc/PID/syscall to see a blocked write"; exit 0; }
[ -w /dev/full ] || { echo "SKIP: no /dev/full on this host"; exit 0; }

WORK="$(cd "$WORK" && pwd -P)"
POGUE="${VARIANT_PATTERNS[0]}"

# A tree of 2000 infected COM files (hard links to one), whose transcript of about 140 KB is
# more than a pipe and the program's own buffer hold.
big="$WORK/big"
make_com "$big/INF0000.COM" "$POGUE"
for ((i = 1; i < 2000; i++)); do ln "$big/INF0000.COM" "$big/$(printf 'INF%04d.COM' $i)"; done
tiny="$WORK/tiny"
make_com "$tiny/A.COM" "$POGUE"

# wait_for_blocked_write: wait until the program's main thread waits to write standard output:
# write(1, ...), or poll without a time limit (the wait for standard output to take bytes).
wait_for_blocked_write() {
  wait_for_syscall "its output was blocked" 60 "1 0x1 *" "7 * 0xffffffff *"
}

# --- A reader that stopped reading ----------------------------------------------------------

# signal status: the signal sent while the write waits, and the status it must end with.
blocked_cases=(
  "INT 255"
  "HUP 255"
  "TERM 128"
)
for case in "${blocked_cases[@]}"; do
  read -r signal expected <<<"$case"
  name="blocked_${signal,,}"
  mkfifo "$WORK/$name.fifo"
  exec {READER}<>"$WORK/$name.fifo"   # a reader that never reads
  (cd "$WORK" && exec "$VEX" big /B "/O$name.txt" </dev/null >"$WORK/$name.fifo" 2>"$WORK/$name.err") &
  PID=$!
  wait_for_blocked_write
  kill "-$signal" "$PID"
  await_exit "SIG$signal while the output is blocked"
  exec {READER}>&-
  expect_eq "status after SIG$signal while the output is blocked" "$expected" "$STATUS"
  [ ! -s "$WORK/$name.err" ] || fail "SIG$signal while the output is blocked: standard error: $(cat "$WORK/$name.err")"
  if [ "$signal" = TERM ]; then
    # Every file line the walk wrote is in the report, and the summary after them counts them.
    report="$(sed 's/\r$//' "$WORK/$name.txt")"
    lines="$(grep -c ' Pogue$' <<<"$report" || true)"
    ((lines > 0)) || fail "no file line in the report after SIGTERM"
    tail -n 5 <<<"$report" >"$WORK/$name.tail"
    expect_text_lines "report's end after SIGTERM while the output is blocked" "$WORK/$name.tail" <<EOF

Total files checked   = $lines

Total directories     = 1
Infected files        = $lines
EOF
  fi
done

# --- A reader that went away: the run ends as on Ctrl-C, without a message ---------------------

{
  STATUS=0
  (cd "$WORK" && exec "$VEX" big /B </dev/null 2>"$WORK/gone.err") || STATUS=$?
  echo "$STATUS" >"$WORK/gone.status"
} | head -n 1 >/dev/null
STATUS="$(cat "$WORK/gone.status")"
expect_eq "status after the reader went away" 255 "$STATUS"
[ ! -s "$WORK/gone.err" ] || fail "the reader went away: standard error: $(cat "$WORK/gone.err")"

# --- A reader that went away while nothing was written -----------------------------------------
# Twelve finds, then 3000 clean files, whose lines never reach the transcript. The reader reads
# the finds at the /P pause and goes away; after the key the program writes nothing more until
# its summary, so only a look at the pipe can tell that nobody reads: it must end long before
# the walk does (a count of zoo lines, not a timing check).
quiet="$WORK/quiet"
make_com "$quiet/A00.COM" "$POGUE"
for ((i = 1; i < 12; i++)); do ln "$quiet/A00.COM" "$quiet/$(printf 'A%02d.COM' $i)"; done
make_com "$quiet/C0000.COM"
for ((i = 1; i < 3000; i++)); do ln "$quiet/C0000.COM" "$quiet/$(printf 'C%04d.COM' $i)"; done
mkfifo "$WORK/quiet.keys" "$WORK/quiet.out"
exec {QKEYS}<>"$WORK/quiet.keys"
(cd "$WORK" && exec "$VEX" quiet /P /Zquiet.zoo <"$WORK/quiet.keys" >"$WORK/quiet.out" \
  2>"$WORK/quiet.err") &
PID=$!
exec {QOUT}<"$WORK/quiet.out"
while :; do
  IFS= read -r -t 60 line <&"$QOUT" || fail "quiet: the pause never came"
  [[ "$line" == *"Press a key"* ]] && break
done
exec {QOUT}<&-   # the only reader goes away
printf x >&"$QKEYS"
await_exit "quiet reader gone"
exec {QKEYS}>&-
expect_eq "status after the reader went away without a write" 255 "$STATUS"
passed=$(grep -c ' PASSED' "$WORK/quiet.zoo" || true)
((passed < 1000)) || fail "quiet: $passed of 3000 clean files scanned after the reader went away"
[ ! -s "$WORK/quiet.err" ] || fail "quiet: standard error: $(cat "$WORK/quiet.err")"

# --- A device that fails every write ----------------------------------------------------------

# name tree switches: the run, with standard output /dev/full; every one ends with 255 and one
# message. The tiny runs write nothing before the exit clean-up gives the screen back.
full_cases=(
  "full_tiny tiny /B"
  "full_tiny_key_wait tiny"
  "full_big big /B /Ofull_big.txt"
)
for case in "${full_cases[@]}"; do
  read -r name tree switches <<<"$case"
  STATUS=0
  # shellcheck disable=SC2086
  (cd "$WORK" && "$VEX" "$tree" $switches </dev/null >/dev/full 2>"$WORK/$name.err") || STATUS=$?
  expect_eq "$name: status" 255 "$STATUS"
  expect_text_lines "$name: standard error" "$WORK/$name.err" <<EOF
 Error writing standard output (No space left on device).
EOF
done
# The failure came during the walk: the summary in the report counts it.
grep -qx $'Error count           = 1\r' "$WORK/full_big.txt" || fail "full_big: no error count in the report"

echo "break_output: all cases passed"
