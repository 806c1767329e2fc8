#!/usr/bin/env bash
# The screen on a real terminal: a run with /P over a small tree in an 80x25 tmux window. The
# pause after the twelfth infected file and the final key wait are captured with their colours:
# the fixed rows, the status line, the infected lines, the prompt and the summary. A Ctrl-C typed
# at the pause only answers it. After the last key the shell's normal screen is back with the
# closing message and the terminal is as the shell had it.
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

WORK="$(cd "$WORK" && pwd -P)"
tree="$WORK/tree"
for i in 01 02 03 04 05 06 07 08 09 10 11 12 13; do make_com "$tree/INF$i.COM" "${VARIANT_PATTERNS[0]}"; done
make_com "$tree/CLEAN.COM"
make_exe "$tree/SUB/LOOP.EXE" "$LOOP_SHAPE"
dos_tree="$(dos_path "$tree")"

infected_row() { printf ' %-60s   %s' "$1" "$2"; }

# expect_rows NAME SCREEN: SCREEN (one line a row, trailing blanks removed) must be the 25 rows
# given on standard input.
expect_rows() {
  local name="$1" expected actual i
  mapfile -t expected
  mapfile -t actual < <(sed 's/ *$//' <<<"$2")
  for ((i = 0; i < 25; i++)); do
    [ "${expected[i]-}" == "${actual[i]-}" ] \
      || { printf '%s\n' "$2" >&2; fail "$name row $((i + 1)): expected [${expected[i]-}], got [${actual[i]-}]"; }
  done
}

# row_sgr ROW: the colour escapes tmux reports for one row, joined. tmux reports only changes,
# so a row whose colours are those of the row above reports none.
row_sgr() { tm capture-pane -t journey -p -e | sed -n "$1p" | { grep -o $'\e\\[[0-9;]*m' || true; } | tr -d '\n'; }

fixed_rows() {
  cat <<'EOF'
  Vexhound  ver 1.8  (11/15/92)  (c) 2026 the Vexhound authors
 This program looks for MtE-based viruses in COM and EXE files.
 Press CTRL-C or CTRL-BREAK to terminate the search.
 VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]
 Check a sample collection for misses with /Z and send us the zoo file.
 You should consider integrity checkers to control the spread of viruses
EOF
}
status_row=' PAUSE = Yes  DEL = No BATCH = No O-FILE = report.txt  Z-FILE = None'

tm_start "$WORK"
# A terminal of 256 colours, so that bright backgrounds have colours of their own.
tm_run layout "TERM=screen-256color '$VEX' tree /P /Oreport.txt"

screen="$(tm_wait_for '^ Press a key to continue' 20)"
expect_rows "at the pause" "$screen" <<EOF
$(fixed_rows)

$(for i in 01 02 03 04 05 06 07 08 09 10 11 12; do infected_row "$dos_tree\\INF$i.COM" Pogue; echo; done)

 Press a key to continue . . .



$status_row
EOF
expect_eq "alternate screen during the run" 1 "$(tm display -p -t journey '#{alternate_on}')"
expect_eq "cursor hidden during the run" 0 "$(tm display -p -t journey '#{cursor_flag}')"

# Ctrl-C at a key wait is an ordinary key: the pause ends and the scan goes on.
tm send-keys -t journey C-c
screen="$(tm_wait_for '^ Total files checked' 20)"
tm_wait_for '^ Press a key to continue' 10 >/dev/null
screen="$(tm_capture)"
expect_rows "at the final key wait" "$screen" <<EOF
$(fixed_rows)

$(infected_row "$dos_tree\\INF13.COM" Pogue)
$(infected_row "$dos_tree\\SUB\\LOOP.EXE" MtE)

 Total files checked   = 15
 Total directories     = 2
 Infected files        = 14

 Press a key to continue . . .









$status_row
EOF

# Colours: bright backgrounds on an emulated colour VGA. The first row of each area carries the
# escapes of its foreground and background (PC colours in the terminal's 16: yellow 93, light blue 104,
# black 30, light cyan 106, blue 34, yellow 103, white 97, dark grey 100, red 41, light grey 47).
expect_sgr() {
  local name="$1" row="$2" sgr
  shift 2
  sgr="$(row_sgr "$row")"
  for code in "$@"; do
    [[ "$sgr" =~ (\[|;)$code(;|m) ]] || fail "$name (row $row): no colour $code in [${sgr//$'\e'/ESC}]"
  done
}
expect_sgr "title yellow on light blue" 1 93 104
expect_sgr "introduction black on light cyan" 2 30 106
expect_sgr "contact line blue on yellow" 5 34 103
expect_sgr "advice white on dark grey" 6 97 100
expect_sgr "status line white on red" 25 97 41
expect_sgr "scan area black on light grey" 7 30 47
expect_sgr "summary blue (on the same light grey)" 11 34

tm send-keys -t journey Space
expect_eq "exit status" 1 "$(tm_status layout)"
tm_expect_restored
screen="$(tm_capture)"
grep -q '^ Search terminated' <<<"$screen" && fail "a termination message without a stop"
echo "screen_terminal: all checks passed"
