# A collection with infected COM and EXE files under several names (8.3 names, lower case,
# long names with aliases) scanned with /O and /Z: the report, the zoo file and the transcript
# are checked line by line, and the exit status.
# Run as: bash journey_reports.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/zoo"
P=("${VARIANT_PATTERNS[@]}")
make_com "$tree/a/ARCADE.COM" "${P[0]}"                 # Pogue
make_com "$tree/a/my game.com" "${P[1]}"                # Dedicated, alias MYGAME~1.COM
make_exe "$tree/a/dedic.exe" "${P[1]}"                  # Dedicated is for COM files only
make_exe "$tree/b/GROOVE.EXE" "${P[2]}"
make_exe "$tree/b/Coffee.EXE" "${P[3]}"                 # CoffeeShop
make_com "$tree/b/spawn.com" "${P[4]}"                  # MtE-Spawn
make_exe "$tree/c/questo.exe" "${P[5]}"
make_com "$tree/c/CRYPTO.COM" "${P[6]}"                 # CryptoLab
make_exe "$tree/c/encroach.exe" "${P[7]}"               # Encroacher
make_exe "$tree/d/plain one.exe" "${P[8]}"              # MtE-plain, alias PLAINO~1.EXE
make_com "$tree/d/plain2.com" "${P[9]}"                 # MtE-plain, the second pattern
make_exe "$tree/d/loop.exe" "$LOOP_SHAPE"               # heuristic only
make_com "$tree/d/groovy.com" "$LOOP_SHAPE"             # heuristic only, Groove marker BA 0F
put_bytes "$tree/d/groovy.com" 4 "BA 0F"
make_com "$tree/d/pogue.com" "$LOOP_SHAPE"              # heuristic only, Pogue marker 4D E9
put_bytes "$tree/d/pogue.com" 0 "4D E9 3A 00"           # near JMP to 3Eh
nop_file "$tree/d/BROKEN.EXE" 2048                      # no MZ signature: an error
make_com "$tree/CLEAN.COM"
make_exe "$tree/CLEAN.EXE"
nop_file "$tree/NOTES.TXT" 2048                         # not a candidate, whatever it holds
put_bytes "$tree/NOTES.TXT" 100 "${P[0]}"
make_com "$tree/TINY.COM" "${P[0]}"                     # 1024 bytes: not a candidate
truncate -s 1024 "$tree/TINY.COM"

z="$(dos_path "$tree")"
status=0
(cd "$tree" && "$VEX" . "/O$WORK/report.txt" "/z$WORK/ZOO.TXT" /B </dev/null >"$WORK/log") || status=$?
expect_eq "exit status with an unreadable candidate" 255 "$status"

# The walk lists each directory in byte order of the host names, and enters a directory where
# the listing meets it.
expect_file_lines "report file" "$WORK/report.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  .  /O$WORK/report.txt  /z$WORK/ZOO.TXT  /B 

$(file_line "$z\\A\\ARCADE.COM" Pogue)
$(file_line "$z\\A\\MYGAME~1.COM" Dedicated)
$(file_line "$z\\B\\COFFEE.EXE" CoffeeShop)
$(file_line "$z\\B\\GROOVE.EXE" Groove)
$(file_line "$z\\B\\SPAWN.COM" MtE-Spawn)
$(file_line "$z\\C\\CRYPTO.COM" CryptoLab)
$(file_line "$z\\C\\ENCROACH.EXE" Encroacher)
$(file_line "$z\\C\\QUESTO.EXE" Questo)
$(file_line "$z\\D\\GROOVY.COM" "MtE (Groove)")
$(file_line "$z\\D\\LOOP.EXE" "MtE ")
$(file_line "$z\\D\\PLAINO~1.EXE" MtE-plain)
$(file_line "$z\\D\\PLAIN2.COM" MtE-plain)
$(file_line "$z\\D\\POGUE.COM" "MtE (Pogue)")

Total files checked   = 17

Total directories     = 5
Infected files        = 13
Error count           = 1
EOF

expect_file_lines "zoo file" "$WORK/ZOO.TXT" <<EOF
~Zoo file created on: $STAMP_RE

$(file_line "$z\\CLEAN.COM" PASSED)
$(file_line "$z\\CLEAN.EXE" PASSED)
$(file_line "$z\\A\\DEDIC.EXE" PASSED)
$(file_line "$z\\D\\BROKEN.EXE" ERROR)
EOF

# The transcript: each infected file's line with its name after the path, the summary, the
# closing message.
line() { printf ' %-60s   %s' "$1" "$2"; }
expect_text_lines "transcript" "$WORK/log" <<EOF
$(line "$z\\A\\ARCADE.COM" Pogue)
$(line "$z\\A\\MYGAME~1.COM" Dedicated)
$(line "$z\\B\\COFFEE.EXE" CoffeeShop)
$(line "$z\\B\\GROOVE.EXE" Groove)
$(line "$z\\B\\SPAWN.COM" MtE-Spawn)
$(line "$z\\C\\CRYPTO.COM" CryptoLab)
$(line "$z\\C\\ENCROACH.EXE" Encroacher)
$(line "$z\\C\\QUESTO.EXE" Questo)
$(line "$z\\D\\GROOVY.COM" "MtE (Groove)")
$(line "$z\\D\\LOOP.EXE" "MtE")
$(line "$z\\D\\PLAINO~1.EXE" MtE-plain)
$(line "$z\\D\\PLAIN2.COM" MtE-plain)
$(line "$z\\D\\POGUE.COM" "MtE (Pogue)")
 Total files checked   = 17
 Total directories     = 5
 Infected files        = 13
 Error count           = 1

 Thank you for using Vexhound.
EOF
echo "journey_reports: ok"
