# A first run on a clean tree: in a real terminal (the screen, the summary, the final key wait,
# the terminal given back), and with standard output redirected (the transcript).
# Run as: bash journey_first_run.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/dos"
make_com "$tree/COMMAND.COM"
make_exe "$tree/games/chess.exe"
make_com "$tree/games/blocks.com"
make_exe "$tree/games/Star Trip.exe"
nop_file "$tree/README.TXT" 3000
nop_file "$tree/TINY.COM" 1024          # 1024 bytes: not a candidate
dos_tree="$(dos_path "$tree")"

# --- Standard output redirected, standard input empty: no escape sequences, a transcript. ---
status=0
(cd "$tree" && "$VEX" . </dev/null >"$WORK/log" 2>"$WORK/err") || status=$?
expect_eq "exit status of a clean run" 0 "$status"
grep -q $'\e' "$WORK/log" && fail "the transcript holds escape sequences"
[ -s "$WORK/err" ] && fail "a clean run wrote to standard error: $(cat "$WORK/err")"
expect_text_lines "transcript of a clean run" "$WORK/log" <<EOF
 Total files checked   = 4
 Total directories     = 2
 No viruses found.
 Press a key to continue . . .

 Thank you for using Vexhound.
EOF

# --- In a terminal. ---
tm_start "$tree"
tm_run first "'$VEX' ."
screen="$(tm_wait_for '^ Press a key to continue \. \. \.')"
expect_eq "cursor hidden during the run" 0 "$(tm display -p -t journey '#{cursor_flag}')"
expect_eq "alternate screen during the run" 1 "$(tm display -p -t journey '#{alternate_on}')"
mapfile -t row <<<"$screen"
[[ "${row[0]}" == "  Vexhound  ver 1.8  (11/15/92)  "* ]] || fail "title row: [${row[0]}]"
expect_eq "row 2" " This program looks for MtE-based viruses in COM and EXE files." "${row[1]%"${row[1]##*[! ]}"}"
expect_eq "row 3" " Press CTRL-C or CTRL-BREAK to terminate the search." "${row[2]%"${row[2]##*[! ]}"}"
[[ "${row[3]}" == " VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]"* ]] \
  || fail "usage row: [${row[3]}]"
[[ "${row[24]}" == " PAUSE = No  DEL = No BATCH = No O-FILE = None        Z-FILE = None"* ]] \
  || fail "status line: [${row[24]}]"
grep -q '^ Total files checked   = 4 *$' <<<"$screen" || fail "no files-checked total on the screen"
grep -q '^ Total directories     = 2 *$' <<<"$screen" || fail "no directories total on the screen"
grep -q '^ No viruses found\. *$' <<<"$screen" || fail "no 'No viruses found.' on the screen"
grep -q 'COMMAND.COM\|CHESS.EXE' <<<"$screen" && fail "a clean file's line was left on the screen"

tm send-keys -t journey x
expect_eq "exit status in the terminal" 0 "$(tm_status first)"
tm_expect_restored
echo "journey_first_run: ok"
