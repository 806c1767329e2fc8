# /P in a real terminal: fourteen infected files among clean ones. The scan stops with a prompt
# after the twelfth infected line, a key clears the scan window and the scan goes on, and the
# final key wait ends the run with status 1 and the terminal given back.
# Run as: bash journey_paging.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/p"
for i in $(seq -w 1 14); do
  make_com "$tree/F$i.COM" "${VARIANT_PATTERNS[0]}"
  make_exe "$tree/F${i}X.EXE"                           # clean, listed after F$i.COM
done
z="$(dos_path "$tree")"
infected_row() { printf ' %-60s   Pogue' "$z\\F$1.COM"; }
trim() { sed 's/ *$//'; }

tm_start "$tree"
tm_run paging "'$VEX' . /P"
screen="$(tm_wait_for '^ Press a key to continue \. \. \.' | trim)"
mapfile -t row <<<"$screen"
[[ "${row[24]}" == " PAUSE = Yes  DEL = No BATCH = No O-FILE = None"* ]] || fail "status line: [${row[24]}]"
# Rows 8 to 19: the first twelve infected files; row 20 blank; row 21 the prompt.
for i in $(seq 1 12); do
  expect_eq "screen row $((i + 7)) at the pause" "$(infected_row "$(printf %02d "$i")")" "${row[i + 6]}"
done
expect_eq "screen row 20 at the pause" "" "${row[19]}"
expect_eq "screen row 21 at the pause" " Press a key to continue . . ." "${row[20]}"
grep -q 'Total files checked' <<<"$screen" && fail "the summary came before the pause ended"

tm send-keys -t journey Space
# The summary's last line, then the final prompt: the screen is complete before a key wait.
tm_wait_for '^ Infected files        = 14' >/dev/null
screen="$(tm_wait_for '^ Press a key to continue \. \. \.' | trim)"
mapfile -t row <<<"$screen"
# After the key the window starts again at its top row with the thirteenth file.
expect_eq "screen row 8 after the pause" "$(infected_row 13)" "${row[7]}"
expect_eq "screen row 9 after the pause" "$(infected_row 14)" "${row[8]}"
# The last clean file's line is cleared; the summary starts below that blank row.
expect_eq "screen row 10 after the pause" "" "${row[9]}"
expect_eq "screen row 11 after the pause" " Total files checked   = 28" "${row[10]}"
expect_eq "screen row 12 after the pause" " Total directories     = 1" "${row[11]}"
expect_eq "screen row 13 after the pause" " Infected files        = 14" "${row[12]}"
expect_eq "screen row 15 after the pause" " Press a key to continue . . ." "${row[14]}"

tm send-keys -t journey q
expect_eq "exit status after paging" 1 "$(tm_status paging)"
tm_expect_restored
echo "journey_paging: ok"
