#!/usr/bin/env bash
# Ctrl-C typed on a real terminal (an 80x25 tmux window) at the final "Press a key" prompt only
# answers the prompt: the key wait reads without Ctrl-C checking, so the status is the scan's, no
# termination message follows, and the terminal is as the shell had it. (Ctrl-C typed while the
# scan runs is journey_break_keys.sh; Ctrl-C at the /P pause is screen_terminal.sh.)
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

small="$WORK/small"
make_com "$small/A.COM" "${VARIANT_PATTERNS[0]}"

tm_start "$WORK"
tm_run prompt "'$VEX' small"
tm_wait_for '^ Press a key to continue' 20 >/dev/null
tm send-keys -t journey C-c
expect_eq "status after Ctrl-C at the final prompt" 1 "$(tm_status prompt)"
screen="$(tm_capture)"
grep -q '^ Search terminated' <<<"$screen" && { printf '%s\n' "$screen" >&2; fail "Ctrl-C at the prompt stopped the run"; }
grep -q '^ Infected files found' <<<"$screen" && fail "a stop message after Ctrl-C at the prompt"
tm_expect_restored

echo "break_terminal: all checks passed"
