# /B in a script: every exit status a script can act on, with standard output redirected and
# no terminal: 0 clean, 1 infected, 2 infected with /D, 128 stopped with SIGTERM (Ctrl-Break),
# 255 for an unreadable file, an invalid directory and a bad command line.
# Run as: bash journey_batch.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

P=("${VARIANT_PATTERNS[@]}")
make_com "$WORK/clean/A.COM"
make_exe "$WORK/clean/B.EXE"
make_com "$WORK/infected/A.COM"
make_exe "$WORK/infected/B.EXE" "${P[2]}"
make_com "$WORK/delete/A.COM" "${P[0]}"
make_com "$WORK/broken/A.COM" "${P[0]}"
nop_file "$WORK/broken/B.EXE" 2000                      # no MZ signature
mkdir -p "$WORK/empty"

# run NAME DIRECTORY ARGS...: run the scanner in DIRECTORY with no input; NAME.out, NAME.err.
run() {
  local name="$1" dir="$2"
  shift 2
  status=0
  (cd "$dir" && "$VEX" "$@" </dev/null >"$WORK/$name.out" 2>"$WORK/$name.err") || status=$?
}

# name | directory | arguments | expected status | a line the transcript must hold
cases=(
  "clean       | clean    | . /B                 | 0   | ^ No viruses found\.$"
  "empty       | empty    | . /B                 | 0   | ^ Total files checked   = 0$"
  "infected    | infected | . /B                 | 1   | ^ Infected files        = 1$"
  "lower case  | infected | . -b                 | 1   | ^ Infected files        = 1$"
  "deleted     | delete   | . /B /D              | 2   | ^ Infected files        = 1$"
  "unreadable  | broken   | . /B                 | 255 | ^ Error count           = 1$"
  "no such dir | clean    | nothere /B           | 255 | ^ Invalid directory given\.$"
  "no drive    | clean    | A: /B                | 255 | ^ Invalid directory given\.$"
  "no target   | clean    | /B /D                | 255 | ^ VEXHOUND <path> \[\{-\|/\}Mono \| Pause \| Ofname \| Zfname \| Delete \| Batch\]$"
  "host path   | clean    | /tmp /B              | 255 | ^ VEXHOUND <path> "
  "no argument | clean    |                      | 255 | ^ VEXHOUND <path> "
)
for row in "${cases[@]}"; do
  IFS='|' read -r name dir args want line <<<"$row"
  name="$(echo $name)" dir="$(echo $dir)" want="$(echo $want)" line="${line# }"
  read -r -a argv <<<"$args"
  run "case" "$WORK/$dir" "${argv[@]}"
  expect_eq "status of '$name' ($args)" "$want" "$status"
  grep -Eq -- "$line" "$WORK/case.out" || { cat "$WORK/case.out" >&2; fail "'$name': no line [$line]"; }
  grep -q $'\e' "$WORK/case.out" && fail "'$name': escape sequences in redirected output"
done
[ -f "$WORK/delete/A.COM" ] && fail "/D left the infected file"

# The ways to type a target on the host: relative, and absolute behind the drive letter, where a
# typed '/' stays in the paths shown.
# typed target | the infected file's path as shown
forms=(
  "infected|$DOS_WORK\\INFECTED\\B.EXE"
  "./infected/|$DOS_WORK/INFECTED\\B.EXE"
  "clean/../infected|$DOS_WORK/INFECTED\\B.EXE"
  "clean\\..\\infected|$DOS_WORK\\INFECTED\\B.EXE"
  "C:$WORK/infected|C:${WORK^^}/INFECTED\\B.EXE"
)
for form in "${forms[@]}"; do
  IFS='|' read -r target shown <<<"$form"
  run form "$WORK" "$target" /B
  expect_eq "status of target $target" 1 "$status"
  expect_eq "first line for target $target" "$(printf ' %-60s   Groove' "$shown")" "$(head -n 1 "$WORK/form.out")"
done

# An invalid directory still gives the summary, with zero totals.
run invalid "$WORK/clean" nothere /B
expect_text_lines "transcript of an invalid directory" "$WORK/invalid.out" <<EOF
 Invalid directory given.
 Total files checked   = 0
 Total directories     = 0
 No viruses found.

 Thank you for using Vexhound.
EOF

# A bad command line prints only the usage text: the screen is never taken over.
run usage "$WORK/clean" /B
expect_text_lines "output of a bad command line" "$WORK/usage.out" <<EOF

 VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]
EOF

# SIGTERM (Ctrl-Break) mid-scan: /P stops the scan at a known place, the twelfth infected file,
# waiting for a key from a pipe that stays open; SIGTERM there ends the wait, the walk stops
# before the next file, and the run ends with the summary and status 128.
for i in $(seq -w 1 20); do
  make_com "$WORK/many/F$i.COM" "${P[0]}"
done
mkfifo "$WORK/keys"
exec 3<>"$WORK/keys"
(cd "$WORK/many" && exec "$VEX" . /B /P <"$WORK/keys" >"$WORK/term.out" 2>"$WORK/term.err") &
pid=$!
start=$SECONDS
until grep -Eq '^(0 0x0|7|23|270|271) ' "/proc/$pid/syscall" 2>/dev/null; do
  ((SECONDS - start <= 20)) || fail "the scanner never waited for a key at the pause"
  kill -0 "$pid" 2>/dev/null || fail "the scanner ended before the pause"
  sleep 0.05
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
exec 3>&-
expect_eq "status after SIGTERM" 128 "$status"
z="$(dos_path "$WORK/many")"
{
  for i in $(seq -w 1 12); do printf ' %-60s   Pogue\n' "$z\\F$i.COM"; done
  cat <<EOF
 Press a key to continue . . .
 Total files checked   = 12
 Total directories     = 1
 Infected files        = 12

 Search terminated upon user request.
 Infected files found.

 Thank you for using Vexhound.
EOF
} | expect_text_lines "transcript after SIGTERM" "$WORK/term.out"
echo "journey_batch: ok"
