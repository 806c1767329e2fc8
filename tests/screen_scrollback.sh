#!/usr/bin/env bash
# What a run leaves on a real terminal (tmux) once it gives the terminal back: its transcript,
# exactly what the same run writes to a file, so the finds and the totals stay in the
# scroll-back. Checked for several terminal types and NO_COLOR, after a key typed early, after
# Ctrl-Break at the final key wait, and after a stop (Ctrl-Z) and fg, where the transcript must
# come below what the shell printed meanwhile. TERM=dumb (no screen at all) shows the prompt
# before a key is pressed. A terminal smaller than 80x25 says so in one line and is repainted
# whole when it grows. The tree has paths of 69 to 79 characters, so that scan lines wrap:
# each find is one line with its name whole, and no clean file is listed.
# Run as: bash screen_scrollback.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/tree"
dos_tree="$(dos_path "$tree")"
# A directory below $tree whose DOS path is $1 characters long (with "\I.COM", $1 + 6).
dir_of_length() {
  local want="$1" dir="$tree/L$(($1 + 6))" rest part
  rest=$((want - ${#dos_tree} - 4))
  ((rest >= 2)) || return 1
  while ((rest > 9)); do
    if ((rest == 10)); then part=AAAAAAA; else part=AAAAAAAA; fi
    dir+="/$part"
    rest=$((rest - ${#part} - 1))
  done
  dir+="/$(printf 'B%.0s' $(seq 2 "$rest"))"
  printf '%s' "$dir"
}
long_dirs=()
for length in 69 70 71 72 73 74 75 76 77 78 79; do
  dir="$(dir_of_length $((length - 6)))" || { echo "SKIP: the work directory's DOS path is too long"; exit 0; }
  [ $(($(dos_path "$dir" | wc -c) + 6)) = "$length" ] || fail "no directory of length $length: $dir"
  make_com "$dir/C.COM"
  make_com "$dir/I.COM" "${VARIANT_PATTERNS[8]}"
  long_dirs+=("$dir")
done
for i in 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16 17 18 19 20; do
  make_com "$tree/SHORT/INF$i.COM" "${VARIANT_PATTERNS[0]}"
  make_com "$tree/SHORT/CLN$i.COM"
done

# The redirected run: the transcript every terminal run must leave behind.
(cd "$WORK" && "$VEX" tree </dev/null >"$WORK/expected.txt" 2>&1) && status=0 || status=$?
expect_eq "status of the redirected run" 1 "$status"
grep -q 'C\.COM' "$WORK/expected.txt" && { cat "$WORK/expected.txt" >&2; fail "a clean file is in the transcript"; }
for dir in "${long_dirs[@]}"; do
  path="$(dos_path "$dir")\\I.COM"
  expect_eq "find of $path" 1 "$(grep -cxF -- " $path   MtE-plain" "$WORK/expected.txt")"
done
expect_eq "MtE-plain lines" 11 "$(grep -c 'MtE-plain$' "$WORK/expected.txt")"
grep -q '^ Thank you for using Vexhound\.$' "$WORK/expected.txt" || fail "no closing message in the transcript"

# The pane's scroll-back and screen after a run started by tm_run (which clears first), from the
# line after $1 (a fixed string; the start when empty) on, trailing blanks and the shell's
# prompt at the end removed.
after_exit() {
  tm capture-pane -t journey -p -J -S - | sed 's/ *$//' | awk -v from="$1" '
    from == "" { lines[n++] = $0; next }
    found { lines[n++] = $0 } index($0, from) == 1 { found = 1; n = 0 }
    END { while (n > 0 && (lines[n - 1] == "" || lines[n - 1] == "$")) n--; for (i = 0; i < n; i++) print lines[i] }'
}

# expect_scrollback NAME [FROM [TAIL]]: the pane after the run holds the redirected run's
# transcript (with TAIL, as its last lines: a terminal without an alternate screen keeps the
# screen it drew, cleared into its scroll-back).
expect_scrollback() {
  after_exit "${2-}" >"$WORK/$1.after"
  [ -z "${3-}" ] || { tail -n "$(wc -l <"$WORK/expected.txt")" "$WORK/$1.after" >"$WORK/$1.tail"; mv "$WORK/$1.tail" "$WORK/$1.after"; }
  diff -u "$WORK/expected.txt" "$WORK/$1.after" >&2 || fail "$1: the terminal does not hold the run's transcript"
}

tm_start "$WORK"
tm set-option -g history-limit 5000 >/dev/null

# --- Terminal types: the transcript after the key at the final wait ------------------------
for setting in TERM=xterm-256color TERM=screen TERM=linux TERM=vt100 "TERM=xterm-256color NO_COLOR=1"; do
  name="run-${setting//[^a-z0-9]/-}"
  tm_run "$name" "env $setting '$VEX' tree"
  tm_wait_for '^ Press a key to continue' 20 >/dev/null
  # The Linux console and a VT100 have no alternate screen: the program draws on the normal one.
  tail=""
  [[ "$setting" == TERM=linux || "$setting" == TERM=vt100 ]] && tail=yes
  [ -n "$tail" ] || expect_eq "$name: alternate screen" 1 "$(tm display -p -t journey '#{alternate_on}')"
  tm send-keys -t journey x
  expect_eq "$name: status" 1 "$(tm_status "$name")"
  expect_scrollback "$name" "" "$tail"
  tm_expect_restored
done

# --- A key typed as soon as the screen shows answers the final wait in advance ---------------
tm_run early "'$VEX' tree"
start=$SECONDS
until [ "$(tm display -p -t journey '#{alternate_on}')" = 1 ]; do
  ((SECONDS - start <= 20)) || fail "early: the screen never showed"
  sleep 0.02
done
tm send-keys -t journey x
expect_eq "early: status" 1 "$(tm_status early)"
expect_scrollback early
tm_expect_restored

# --- Ctrl-Break at the final key wait: its null key ends the wait at once --------------------
cat >"$WORK/run.sh" <<SCRIPT
echo \$\$ > '$WORK/run.pid'
exec '$VEX' tree
SCRIPT
rm -f "$WORK/run.pid"
tm_run break "bash '$WORK/run.sh'"
tm_wait_for '^ Press a key to continue' 20 >/dev/null
kill -QUIT "$(cat "$WORK/run.pid")"
expect_eq "break: status" 1 "$(tm_status break)"
# The run's transcript, then the closing messages of a run stopped by the user.
after_exit "" >"$WORK/break.after"
{ head -n -2 "$WORK/expected.txt"; printf '%s\n' "" " Search terminated upon user request." " Infected files found." "" " Thank you for using Vexhound."; } >"$WORK/break.expected"
diff -u "$WORK/break.expected" "$WORK/break.after" >&2 || fail "break: the terminal does not hold the run's transcript"
tm_expect_restored

# --- TERM=dumb: the transcript straight to the terminal, the prompt shown before the key ------
tm_run dumb "TERM=dumb '$VEX' tree"
tm_wait_for '^ Press a key to continue' 20 >/dev/null
tm_wait_for '^ Infected files        = 31$' 5 >/dev/null
tm send-keys -t journey x
expect_eq "dumb: status" 1 "$(tm_status dumb)"
expect_scrollback dumb
tm_expect_restored

# --- Ctrl-Z and fg: the terminal is given back below the shell's lines -----------------------
rm -f "$WORK/run.pid"
tm_type "clear; echo before-the-run; bash '$WORK/run.sh'"
tm_wait_for '^ Press a key to continue' 20 >/dev/null
kill -TSTP "$(cat "$WORK/run.pid")"
tm_wait_for '^\[1\]\+ +Stopped' 10 >/dev/null
expect_eq "stop: alternate screen while stopped" 0 "$(tm display -p -t journey '#{alternate_on}')"
tm_type "fg"
start=$SECONDS
until [ "$(tm display -p -t journey '#{alternate_on}')" = 1 ]; do
  ((SECONDS - start <= 20)) || fail "stop: fg did not take the screen again"
  sleep 0.05
done
tm_wait_for '^ Press a key to continue' 10 >/dev/null
tm send-keys -t journey x
tm_wait_for '^ Thank you for using Vexhound\.$' 10 >/dev/null
screen="$(after_exit "")"
# The shell's lines stay whole and in order, and the run's lines follow the fg's.
grep -q '^before-the-run$' <<<"$screen" || { printf '%s\n' "$screen" >&2; fail "stop: the shell's line before the run was overwritten"; }
grep -q '^\[1\]+ *Stopped' <<<"$screen" || { printf '%s\n' "$screen" >&2; fail "stop: the shell's Stopped line was overwritten"; }
grep -q '^\$ fg$' <<<"$screen" || { printf '%s\n' "$screen" >&2; fail "stop: the shell's fg line was overwritten"; }
expect_scrollback stop "bash '$WORK/run.sh'"
tm_expect_restored

# --- A terminal of 60x20: a notice of the sizes, a whole repaint at 80x25 ---------------------
tm resize-window -t journey -x 60 -y 20 >/dev/null
tm_run small "'$VEX' tree"
tm_wait_for '^ The screen needs 80x25; this terminal is 60x20\.' 20 >/dev/null
# The terminal may show the notice before the rest of the drawing has reached it.
screen="$(tm_wait_for '^  Vexhound  ver 1\.8' 10)"
expect_eq "small: notice on the last row" " The screen needs 80x25; this terminal is 60x20." "$(sed -n '20p' <<<"$screen" | sed 's/ *$//')"
expect_eq "small: top left corner" "  Vexhound  ver 1.8  (11/15/92)  (c) 2026 the Vexhound autho" "$(sed -n '1p' <<<"$screen")"
tm resize-window -t journey -x 80 -y 25 >/dev/null
screen="$(tm_wait_for '^ PAUSE = No  DEL = No BATCH = No' 10)"
grep -q 'The screen needs' <<<"$screen" && { printf '%s\n' "$screen" >&2; fail "small: the notice stayed at 80x25"; }
tm_wait_for '^ Press a key to continue' 20 >/dev/null
tm send-keys -t journey x
expect_eq "small: status" 1 "$(tm_status small)"
tm_expect_restored

echo "screen_scrollback: all checks passed"
