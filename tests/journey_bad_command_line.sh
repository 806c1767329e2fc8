# Bad command lines typed in a real terminal: no target, and a host path typed as it is (read as
# a switch) give the usage text on the shell's own screen and status 255, and leave the terminal
# as it was. A report file that cannot be created gives its message and a key wait before the
# screen is taken over, and the run then goes on without a report.
# Run as: bash journey_bad_command_line.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

tree="$WORK/dos"
make_com "$tree/GAME.COM"
usage=' VEXHOUND <path> \[\{-\|/\}Mono \| Pause \| Ofname \| Zfname \| Delete \| Batch\]$'

tm_start "$tree"
# name | arguments
cases=(
  "no argument  |"
  "switches only| /B /P"
  "host path    | $tree /B"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name args <<<"$row"
  name="$(echo $name)"
  tm_run usage "'$VEX' $args"
  expect_eq "status of '$name'" 255 "$(tm_status usage)"
  screen="$(tm_capture)"
  grep -Eq "^$usage" <<<"$screen" || { printf '%s\n' "$screen" >&2; fail "'$name': no usage text"; }
  grep -q 'Thank you' <<<"$screen" && fail "'$name': the run went on after a bad command line"
  expect_eq "'$name': alternate screen" 0 "$(tm display -p -t journey '#{alternate_on}')"
  expect_eq "'$name': cursor visible" 1 "$(tm display -p -t journey '#{cursor_flag}')"
done

# A report in a directory that does not exist: the message and a key wait, then the run.
tm_run noreport "'$VEX' . /B /O$WORK/nothere/report.txt"
screen="$(tm_wait_for '^ Press a key to continue \. \. \.')"
grep -q '^ Cannot create output file\.' <<<"$screen" || { printf '%s\n' "$screen" >&2; fail "no message for the report file"; }
tm send-keys -t journey Enter
expect_eq "status after a report that could not be created" 0 "$(tm_status noreport)"
tm_expect_restored
echo "journey_bad_command_line: ok"
