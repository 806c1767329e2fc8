# /D removes the infected files and nothing else: clean and unreadable candidates, files that are
# not candidates (whatever bytes they hold), and files reached only through a symbolic link all
# stay. A read-only infected file is removed too. The status is 2.
# Run as: bash journey_delete.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/dos"
outside="$WORK/outside"
P=("${VARIANT_PATTERNS[@]}")
make_com "$tree/VIRUS.COM" "${P[0]}"
make_exe "$tree/games/Infected Game.exe" "${P[5]}"
make_com "$tree/games/READONLY.COM" "${P[6]}"
chmod 444 "$tree/games/READONLY.COM"
make_exe "$tree/games/LOOP.EXE" "$LOOP_SHAPE"
make_com "$tree/CLEAN.COM"
make_exe "$tree/games/CLEAN.EXE"
nop_file "$tree/NOTES.TXT" 4096
put_bytes "$tree/NOTES.TXT" 64 "${P[0]}"
make_com "$tree/TINY.COM" "${P[0]}"
truncate -s 1024 "$tree/TINY.COM"
make_com "$outside/LINKED.COM" "${P[0]}"
ln -s "$outside/LINKED.COM" "$tree/LINK.COM"
ln -s "$outside" "$tree/linkdir"

listing() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
before="$(listing "$tree")"

status=0
(cd "$tree" && "$VEX" . /D /B "/O$WORK/report.txt" </dev/null >"$WORK/log") || status=$?
expect_eq "exit status with /D" 2 "$status"

expected="$(grep -v -x -e './VIRUS.COM' -e './games/Infected Game.exe' -e './games/READONLY.COM' \
  -e './games/LOOP.EXE' <<<"$before")"
expect_eq "files left after /D" "$expected" "$(listing "$tree")"
[ -f "$outside/LINKED.COM" ] || fail "a file behind a symbolic link was deleted"

z="$(dos_path "$tree")"
expect_file_lines "report file" "$WORK/report.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  .  /D  /B  /O$WORK/report.txt 

$(file_line "$z\\VIRUS.COM" Pogue)
$(file_line "$z\\GAMES\\INFECT~1.EXE" Questo)
$(file_line "$z\\GAMES\\LOOP.EXE" "MtE ")
$(file_line "$z\\GAMES\\READONLY.COM" CryptoLab)

Total files checked   = 6

Total directories     = 2
Infected files        = 4
EOF

# A second run over what is left finds nothing.
status=0
(cd "$tree" && "$VEX" . /D /B </dev/null >"$WORK/log2") || status=$?
expect_eq "exit status of a second run" 0 "$status"
expect_eq "files left after a second run" "$expected" "$(listing "$tree")"
echo "journey_delete: ok"
