# Ctrl-C and Ctrl-\ (Ctrl-Break) typed in a real terminal while a scan is still running.
# Ctrl-C ends the run at once: no summary, the termination message on the shell's screen,
# status 255. Ctrl-\ stops the walk: the summary and the key wait follow, status 128.
# To type the key mid-scan for certain, the scanner is stopped (SIGSTOP) as soon as its scan
# lines show, the key is typed into the terminal, and the scanner is continued.
# Run as: bash journey_break_keys.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/big"
# About two seconds of scanning: 1000 clean candidates, linked (not copied) into many
# directories, so the tree is made in a moment and takes almost no room.
copies=${JOURNEY_BREAK_COPIES:-80}
make_com "$tree/A/INFECTED.COM" "${VARIANT_PATTERNS[0]}"
make_com "$WORK/seed.com"
seed="$(cat "$WORK/seed.com")"   # the bytes hold no NUL
mkdir -p "$tree/B000"
for ((i = 0; i < 1000; i++)); do
  printf '%s' "$seed" >"$tree/B000/F$i.COM"
done
[ "$(stat -c %s "$tree/B000/F0.COM")" = 2048 ] || fail "the clean fixture was not written whole"
for ((i = 1; i < copies; i++)); do
  cp -al "$tree/B000" "$tree/$(printf 'B%03d' "$i")"
done
files=$((copies * 1000 + 1))

# The scanner runs below a non-interactive shell, so that the terminal's interactive shell does
# not see it stop and take the terminal back; it writes the scanner's process id to a file.
cat >"$WORK/stoppable.sh" <<'SCRIPT'
trap ':' INT QUIT
pidfile="$1"
shift
sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" "$@"
status=$?
exit $status
SCRIPT

# type_mid_scan NAME KEY [ARG]: start a scan, stop it once its scan lines show, type KEY, continue it.
type_mid_scan() {
  local name="$1" key="$2" pid
  rm -f "$WORK/$name.pid"
  tm_run "$name" "bash '$WORK/stoppable.sh' '$WORK/$name.pid' '$VEX' . ${3-}"
  tm_wait_file "$WORK/$name.pid"
  pid="$(cat "$WORK/$name.pid")"
  tm_wait_for '^ C:.*\\B[0-9]+\\F[0-9]+\.COM' >/dev/null
  kill -STOP "$pid"
  sleep 0.1   # the last throttled repaint before the stop
  if tm_capture | grep -q 'Total files checked'; then
    kill -CONT "$pid"
    fail "the scan ended before $key could be typed: raise JOURNEY_BREAK_COPIES"
  fi
  tm send-keys -t journey "$key"
  sleep 0.1
  kill -CONT "$pid"
}

tm_start "$tree"

# Ctrl-C: the process ends at once.
type_mid_scan ctrlc C-c
expect_eq "status after Ctrl-C" 255 "$(tm_status ctrlc)"
screen="$(tm_capture)"
grep -q 'Total files checked' <<<"$screen" && fail "Ctrl-C showed the summary"
grep -q '^ Search terminated upon user request\.$' <<<"$screen" \
  || { printf '%s\n' "$screen" >&2; fail "no termination message after Ctrl-C"; }
# The infected file A\INFECTED.COM is listed first, so it was found before the key.
grep -q '^ Infected files found\.$' <<<"$screen" || fail "no 'Infected files found.' after Ctrl-C"
tm_expect_restored

# Ctrl-\ (Ctrl-Break): the walk stops and the run ends with the summary in the report, which
# counts fewer files than the tree holds.
type_mid_scan ctrlbreak 'C-\' "/O$WORK/report.txt"
start=$SECONDS
until [ -s "$WORK/ctrlbreak.status" ]; do
  # The final key wait, if it is still waiting, takes any key.
  if tm_capture | grep -q '^ Press a key to continue \. \. \.'; then tm send-keys -t journey Enter; fi
  ((SECONDS - start <= 20)) || fail "the run did not end after Ctrl-\\"
  sleep 0.1
done
expect_eq "status after Ctrl-\\" 128 "$(cat "$WORK/ctrlbreak.status")"
screen="$(tm_capture)"
grep -q '^ Search terminated upon user request\.$' <<<"$screen" \
  || { printf '%s\n' "$screen" >&2; fail "no termination message after Ctrl-\\"; }
checked="$(sed -n 's/^Total files checked   = \([0-9]*\)\r$/\1/p' "$WORK/report.txt")"
[ -n "$checked" ] || { cat "$WORK/report.txt" >&2; fail "no summary in the report after Ctrl-\\"; }
((checked > 0 && checked < files)) || fail "Ctrl-\\ did not stop the walk: $checked of $files files checked"
grep -q $'^Infected files        = 1\r$' "$WORK/report.txt" || fail "the infected count is missing"
tm_expect_restored
echo "journey_break_keys: ok"
