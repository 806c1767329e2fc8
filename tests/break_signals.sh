#!/usr/bin/env bash
# Signals during a run whose output is a transcript (standard output a file) and whose keys come
# from a pipe that the test holds open. A run stopped mid-walk sits at the /P pause after its
# twelfth infected file, so the signal always lands at the same place in the walk:
# - SIGTERM (Ctrl-Break) there ends the pause, the walk stops at its next entry, the summary is
#   printed and written to the report, the status is 128 (255 when an error was counted), and
#   the clean-up prints the termination messages;
# - SIGINT (Ctrl-C sent from elsewhere, not a key) and SIGHUP (nobody left to press a key) there
#   end the pause and the run at once: status 255, no summary, a report that ends with its last
#   complete line, and the termination messages; so they do at the final key wait;
# - SIGTERM during the final key wait ends the wait and keeps the status already chosen;
# - SIGTERM before the break handlers are in place (at the key wait after a report file that
#   cannot be created) is a Ctrl-Break too: the run stops into the summary, status 128.
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

[ -r /proc/self/syscall ] || { echo "SKIP: no /proc/PID/syscall to see a key wait"; exit 0; }

WORK="$(cd "$WORK" && pwd -P)"
POGUE="${VARIANT_PATTERNS[0]}"

# A tree of 13 infected COM files and 3 clean ones listed after them (byte order of names).
make_pause_tree() {
  local i
  for i in 01 02 03 04 05 06 07 08 09 10 11 12 13; do make_com "$1/INF$i.COM" "$POGUE"; done
  for i in 1 2 3; do make_com "$1/ZCLEAN$i.COM"; done
}

# start NAME ARGS...: run the program in $WORK with ARGS, standard output and error into
# NAME.out and NAME.err, standard input from a pipe held open on descriptor $KEYS.
start() {
  local name="$1"
  shift
  mkfifo "$WORK/$name.keys"
  exec {KEYS}<>"$WORK/$name.keys"
  (cd "$WORK" && exec "$VEX" "$@" <"$WORK/$name.keys" >"$WORK/$name.out" 2>"$WORK/$name.err") &
  PID=$!
}

# wait_for_key_wait: wait until the program's main thread is blocked reading standard input:
# read(0, ...), or poll without a time limit (the keyboard's wait on its input and wake-up pipe).
wait_for_key_wait() {
  wait_for_syscall "its key wait" 20 "0 0x0 *" "7 * 0xffffffff *"
}

# finish NAME: wait for the program to end (await_exit) and close its keys; sets STATUS.
finish() {
  await_exit "$1"
  exec {KEYS}>&-
}

infected_row() { printf ' %-60s   %s\n' "$1" "$2"; }

tree="$WORK/pause"
make_pause_tree "$tree"
dos_tree="$(dos_path "$tree")"
infected_rows() {
  local i
  for ((i = 1; i <= $1; i++)); do infected_row "$dos_tree\\INF$(printf %02d $i).COM" Pogue; done
}
report_lines() {
  local i
  for ((i = 1; i <= $1; i++)); do file_line "$dos_tree\\INF$(printf %02d $i).COM" Pogue; echo; done
}

# --- SIGTERM at the pause ------------------------------------------------------------------

start term pause /P /B /Oterm.txt
wait_for_key_wait
kill -TERM "$PID"
finish term
expect_eq "status after SIGTERM mid-walk" 128 "$STATUS"
expect_text_lines "transcript after SIGTERM mid-walk" "$WORK/term.out" <<EOF
$(infected_rows 12)
 Press a key to continue . . .
 Total files checked   = 12
 Total directories     = 1
 Infected files        = 12

 Search terminated upon user request.
 Infected files found.

 Thank you for using Vexhound.
EOF
expect_file_lines "report after SIGTERM mid-walk" "$WORK/term.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  pause  /P  /B  /Oterm.txt 

$(report_lines 12)

Total files checked   = 12

Total directories     = 1
Infected files        = 12
EOF

# --- SIGTERM at the pause after an error: errors win ---------------------------------------

tree_errors="$WORK/errors"
make_pause_tree "$tree_errors"
nop_file "$tree_errors/BAD.EXE" 2048   # no MZ signature: unreadable, one error
start errors errors /P /B
wait_for_key_wait
kill -TERM "$PID"
finish errors
expect_eq "status after SIGTERM with an error" 255 "$STATUS"
grep -qx ' Error count           = 1' "$WORK/errors.out" || fail "no error count in the transcript"
grep -qx ' Search terminated upon user request.' "$WORK/errors.out" \
  || fail "no termination message after SIGTERM with an error"

# --- SIGINT and SIGHUP at the pause: no key comes -------------------------------------------

for signal in INT HUP; do
  name="pause_${signal,,}"
  start "$name" pause /P "/O$name.txt"
  wait_for_key_wait
  kill "-$signal" "$PID"
  finish "SIG$signal at the pause"
  expect_eq "status after SIG$signal mid-walk" 255 "$STATUS"
  expect_text_lines "transcript after SIG$signal mid-walk" "$WORK/$name.out" <<EOF
$(infected_rows 12)
 Press a key to continue . . .

 Search terminated upon user request.
 Infected files found.

 Thank you for using Vexhound.
EOF
  # The twelfth file's report line was written before its screen line and the pause.
  expect_file_lines "report after SIG$signal mid-walk" "$WORK/$name.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  pause  /P  /O$name.txt 

$(report_lines 12)
EOF
done

# --- SIGTERM, SIGINT and SIGHUP during the final key wait ----------------------------------

final="$WORK/final"
make_com "$final/A.COM" "$POGUE"
make_com "$final/B.COM"
# The signal, the run's name and its status: Ctrl-Break keeps the status already chosen, Ctrl-C
# (SIGINT, SIGHUP) ends the run with 255; the transcript is the same.
for case in "TERM final 1" "INT final_int 255" "HUP final_hup 255"; do
  read -r signal name expected <<<"$case"
  start "$name" final
  wait_for_key_wait
  kill "-$signal" "$PID"
  finish "SIG$signal at the final key wait"
  expect_eq "status after SIG$signal at the final key wait" "$expected" "$STATUS"
  expect_text_lines "transcript after SIG$signal at the final key wait" "$WORK/$name.out" <<EOF
$(infected_row "$(dos_path "$final")\\A.COM" Pogue)
 Total files checked   = 2
 Total directories     = 1
 Infected files        = 1
 Press a key to continue . . .

 Search terminated upon user request.
 Infected files found.

 Thank you for using Vexhound.
EOF
done

# --- SIGTERM before the break handlers are in place --------------------------------------------

start startup final /Ostartup.txt /Onodir/none.txt /B
wait_for_key_wait
kill -TERM "$PID"
finish "SIGTERM at start-up"
expect_eq "status after SIGTERM at start-up" 128 "$STATUS"
expect_text_lines "transcript after SIGTERM at start-up" "$WORK/startup.out" <<EOF

 Cannot create output file.
 Press a key to continue . . .
 Total files checked   = 0
 Total directories     = 1
 No viruses found.

 Search terminated upon user request.

 Thank you for using Vexhound.
EOF
expect_file_lines "report after SIGTERM at start-up" "$WORK/startup.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  final  /Ostartup.txt  /Onodir/none.txt  /B 


Total files checked   = 0

Total directories     = 1

No viruses found.
EOF

echo "break_signals: all cases passed"
