#!/usr/bin/env bash
# Ctrl-C typed on a real terminal (an 80x25 tmux window). During a scan it ends the run at once:
# status 255, no summary, the termination messages and the closing message on the shell's normal
# screen, the terminal as the shell had it. At the final "Press a key" prompt it only answers the
# prompt: the status is the scan's and no termination message follows.
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

WORK="$(cd "$WORK" && pwd -P)"
POGUE="${VARIANT_PATTERNS[0]}"

# A tree that takes a while to scan: one infected file listed first, then directories of clean
# COM files. Written with the shell's own printf (no process per file).
big="$WORK/big"
make_com "$big/AAA.COM" "$POGUE"
nop_file "$WORK/clean.bin" 1100
clean="$(cat "$WORK/clean.bin")"
for ((d = 0; d < ${VEXHOUND_BREAK_DIRS:-25}; d++)); do
  mkdir -p "$big/D$d"
  for ((f = 0; f < 1000; f++)); do printf '%s' "$clean" >"$big/D$d/F$f.COM"; done
done

small="$WORK/small"
make_com "$small/A.COM" "$POGUE"

tm_start "$WORK"

# --- Ctrl-C during the scan ------------------------------------------------------------------

tm_run scan "'$VEX' big"
tm_wait_for 'BIG\\D[0-9]+\\F[0-9]+\.COM' 30 >/dev/null
tm send-keys -t journey C-c
status="$(tm_status scan)"
screen="$(tm_capture)"
grep -q '^ Total files checked' <<<"$screen" && fail "a summary after Ctrl-C"
[ "$status" = 1 ] && grep -q 'Thank you' <<<"$screen" && ! grep -q '^ Search terminated' <<<"$screen" \
  && fail "the scan ended before the Ctrl-C arrived: make the tree larger (VEXHOUND_BREAK_DIRS)"
expect_eq "status after Ctrl-C during the scan" 255 "$status"
grep -q '^ Search terminated upon user request\.$' <<<"$screen" \
  || { printf '%s\n' "$screen" >&2; fail "no termination message after Ctrl-C"; }
grep -q '^ Infected files found\.$' <<<"$screen" \
  || { printf '%s\n' "$screen" >&2; fail "no infected-files message after Ctrl-C"; }
tm_expect_restored

# --- Ctrl-C at the final prompt ----------------------------------------------------------------

tm_run prompt "'$VEX' small"
tm_wait_for '^ Press a key to continue' 20 >/dev/null
tm send-keys -t journey C-c
expect_eq "status after Ctrl-C at the final prompt" 1 "$(tm_status prompt)"
screen="$(tm_capture)"
grep -q '^ Search terminated' <<<"$screen" && { printf '%s\n' "$screen" >&2; fail "Ctrl-C at the prompt stopped the run"; }
tm_expect_restored

echo "break_terminal: all checks passed"
