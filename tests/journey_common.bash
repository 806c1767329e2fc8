# Helpers shared by the journey tests (tests/journey_*.sh): crafted fixture trees, a private
# tmux server with an 80x25 terminal, and the checks that the terminal is back to normal.
#
# Fixtures are harmless: NOP bytes (90h) with one of the scanner's byte patterns or a small
# loop-shaped byte sequence copied in at the program's entry point. Nothing here executes.
#
# A journey sources this file, then calls journey_init "$@" (the binary and the build dir).

set -euo pipefail

journey_init() {
  VEX="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  [ -x "$VEX" ] || { echo "FAIL: no program at $1" >&2; exit 1; }
  # A valid 8.3 name (vx and six letters or digits), so that it shows under its own name.
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/vxXXXXXX")"
  SOCKET="vexhound-journey-$$"
  TMUX_STARTED=0
  trap journey_cleanup EXIT
  journey_find_dos_work
}

# DOS_WORK: $WORK as the program shows it. The directories above it may have aliases, which
# only the program knows, so one infected file is scanned and its path read off the transcript.
journey_find_dos_work() {
  make_com "$WORK/probe/P.COM" "${VARIANT_PATTERNS[0]}"
  (cd "$WORK/probe" && "$VEX" . /B </dev/null >"$WORK/probe.out" 2>&1) || true
  DOS_WORK="$(sed -n 's/^ \(C:.*\)\\PROBE\\P\.COM  *Pogue$/\1/p' "$WORK/probe.out")"
  [ -n "$DOS_WORK" ] || { cat "$WORK/probe.out" >&2; fail "could not find the DOS path of $WORK"; }
  rm -rf "$WORK/probe" "$WORK/probe.out"
}

journey_cleanup() {
  if [ "$TMUX_STARTED" = 1 ]; then
    tmux -L "$SOCKET" kill-server 2>/dev/null || true
  fi
  chmod -R u+rwX "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# expect_file_lines NAME FILE: FILE must hold exactly the lines on standard input, where each
# CR LF line end of FILE is compared as a plain line and an expected line of the form
# "~REGEX" is matched as an extended regular expression over the whole line.
expect_file_lines() {
  local name="$1" file="$2" expected actual i
  mapfile -t expected
  [ -f "$file" ] || fail "$name: $file does not exist"
  if grep -q $'[^\r]$' "$file" || { [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -tx1 | tr -d ' ')" != 0a ]; }; then
    fail "$name: not every line of $file ends in CR LF"
  fi
  mapfile -t actual < <(sed 's/\r$//' "$file")
  for ((i = 0; i < ${#expected[@]} || i < ${#actual[@]}; i++)); do
    local want="${expected[i]-<no line>}" got="${actual[i]-<no line>}"
    if [[ "$want" == "~"* ]]; then
      [[ "$got" =~ ^${want:1}$ ]] || fail "$name line $((i + 1)): [$got] does not match [${want:1}]"
    else
      [ "$want" == "$got" ] || fail "$name line $((i + 1)): expected [$want], got [$got]"
    fi
  done
}

# expect_text_lines NAME FILE: like expect_file_lines for a file with plain "\n" line ends.
expect_text_lines() {
  local name="$1" file="$2" expected actual i
  mapfile -t expected
  mapfile -t actual <"$file"
  for ((i = 0; i < ${#expected[@]} || i < ${#actual[@]}; i++)); do
    local want="${expected[i]-<no line>}" got="${actual[i]-<no line>}"
    if [[ "$want" == "~"* ]]; then
      [[ "$got" =~ ^${want:1}$ ]] || fail "$name line $((i + 1)): [$got] does not match [${want:1}]"
    else
      [ "$want" == "$got" ] || fail "$name line $((i + 1)): expected [$want], got [$got]"
    fi
  done
}

# The report and zoo files' date stamp, "Tue, Dec 22, 2026, 3:05 pm".
STAMP_RE='(Sun|Mon|Tue|Wed|Thu|Fri|Sat), (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]?, [0-9]{4}, (1[0-2]|[1-9]):[0-5][0-9] (am|pm)'

# "%-64s  TAG": a report or zoo line.
file_line() {
  printf '%-64s  %s' "$1" "$2"
}

# The DOS form of a directory below $WORK whose names are all valid 8.3 names, as the program
# shows it: upper case, backslashes.
dos_path() {
  local path="${1#"$WORK"}"
  path="${path//\//\\}"
  printf '%s%s' "$DOS_WORK" "${path^^}"
}

# --- Fixtures -------------------------------------------------------------------------------

# The ten byte patterns, in table order, with the name each one reports.
VARIANT_NAMES=(Pogue Dedicated Groove CoffeeShop MtE-Spawn Questo CryptoLab Encroacher MtE-plain MtE-plain)
VARIANT_PATTERNS=(
  "FC A5 A5 5F 5E B8 DA DA CD 21 80 FC A5 74"
  "B1 04 D3 E8 8C C9 03 C1 8E C0 BA 00 01 B9 32 0B"
  "8E D2 8B E3 8E D8 B8 A0 FB CD 21 3D BF 0A 74 5F"
  "E0 3D 0A 03 72 6C B8 DA 33 CD 21 80 FC A5 74 62"
  "72 79 5A B1 04 D3 EA 83 EA 10 8C D9 03 CA BA 28"
  "CD 21 54 59 2B CC 83 C1 04 51 BA 78 02 B1 03 B4"
  "CD 21 B9 01 00 BB 00 01 CD 26 9D 5A 1F B8 24 25"
  "B4 4E B9 27 00 CD 21 72 1B B4 2F CD 21 8D 57 1E"
  "FC 1E 52 55 E8 26 00 8B DA 95 5A 5E 5D 2B DF 53"
  "06 1F 83 C1 16 F7 D9 80 E1 FE 75 02 49 49 97 A3"
)
# A loop shape the heuristic recognises (a word load, XOR, store back, two increments, JNZ back
# to the load); no pattern of the table.
LOOP_SHAPE="8B 87 00 10 35 34 12 89 87 00 10 43 43 75 F1"

# wait_for_syscall WHAT SECONDS PATTERN...: wait until the program $PID's main thread sits in a
# system call whose /proc/PID/syscall line matches one of the case patterns (a blocked read or
# write, or a poll without a time limit); fails after SECONDS, or when the program ends first.
wait_for_syscall() {
  local what="$1" limit="$2" start=$SECONDS call pattern
  shift 2
  while :; do
    kill -0 "$PID" 2>/dev/null || fail "the program ended before $what"
    call="$(cat "/proc/$PID/syscall" 2>/dev/null || true)"
    for pattern in "$@"; do
      # shellcheck disable=SC2254
      case "$call" in $pattern) return 0 ;; esac
    done
    ((SECONDS - start <= limit)) || fail "the program never reached $what (syscall: $call)"
    sleep 0.02
  done
}

# await_exit WHAT: wait for the program $PID to end; a run still going after 60 s is killed and
# fails the test (a hang, not a timing check). Sets STATUS.
await_exit() {
  local start=$SECONDS
  while kill -0 "$PID" 2>/dev/null; do
    if ((SECONDS - start > 60)); then
      kill -KILL "$PID" 2>/dev/null || true
      wait "$PID" 2>/dev/null || true
      fail "$1: the program did not end"
    fi
    sleep 0.05
  done
  STATUS=0
  wait "$PID" || STATUS=$?
}

# put_bytes FILE OFFSET "HEX HEX ...": overwrite bytes of FILE at OFFSET.
put_bytes() {
  local file="$1" offset="$2" hex
  read -r -a hex <<<"$3"
  printf "$(printf '\\x%s' "${hex[@]}")" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# nop_file FILE SIZE: SIZE bytes of NOP.
nop_file() {
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/zero | tr '\0' '\220' >"$1"
}

# make_com FILE [HEX]: a 2048-byte COM program, "EB 3C" (a short jump to offset 3Eh) and NOPs,
# with HEX at the jump's target.
make_com() {
  nop_file "$1" 2048
  put_bytes "$1" 0 "EB 3C"
  [ -z "${2-}" ] || put_bytes "$1" $((0x3E)) "$2"
}

# make_exe FILE [HEX]: a 2048-byte EXE program, a 28-byte MZ header (two header paragraphs,
# CS:IP 0000:0010, so the entry point is at offset 30h) and NOPs, with HEX at the entry point.
make_exe() {
  nop_file "$1" 2048
  put_bytes "$1" 0 "4D 5A 00 00 04 00 00 00 02 00 00 00 FF FF 00 00 00 01 00 00 10 00 00 00 1C 00 00 00"
  [ -z "${2-}" ] || put_bytes "$1" $((0x30)) "$2"
}

# --- A private tmux server with an 80x25 terminal -----------------------------------------

tm() { tmux -L "$SOCKET" "$@"; }

# Start a plain shell in an 80x25 window, in directory $1.
tm_start() {
  command -v tmux >/dev/null || fail "tmux is needed for the terminal journeys"
  TMUX_STARTED=1
  # A clean environment, but for the sanitizers' settings of an instrumented build. HISTFILE is
  # empty so that the shell, killed with the server, writes no history into $WORK while the
  # clean-up removes it.
  local keep="" name
  for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!name-}" ] || keep+=" $name='${!name}'"
  done
  tm -f /dev/null new-session -d -s journey -x 80 -y 25 -c "$1" \
    "env -i PATH='$PATH' HOME='$WORK' HISTFILE= TERM=tmux-256color PS1='$ '$keep bash --norc --noprofile"
  tm set-option -g status off >/dev/null
  tm resize-window -t journey -x 80 -y 25 >/dev/null 2>&1 || true
  tm_wait_for '^\$' 10 >/dev/null
  # The line discipline as the shell leaves it, to compare with after each run.
  tm_type "stty -g > '$WORK/stty.before'"
  tm_wait_file "$WORK/stty.before"
}

# Type text and Enter.
tm_type() { tm send-keys -t journey -l "$1"; tm send-keys -t journey Enter; }

# The visible screen, plain text.
tm_capture() { tm capture-pane -t journey -p; }

# tm_wait_for REGEX [SECONDS]: wait until the screen shows a line matching REGEX; prints the
# screen. Fails after SECONDS (default 20): a journey that takes that long has hung.
tm_wait_for() {
  local limit="${2:-20}" start=$SECONDS screen
  while :; do
    screen="$(tm_capture)"
    if grep -Eq -- "$1" <<<"$screen"; then
      printf '%s\n' "$screen"
      return 0
    fi
    if ((SECONDS - start > limit)); then
      printf '%s\n' "$screen" >&2
      fail "the terminal never showed [$1]"
    fi
    sleep 0.05
  done
}

# tm_wait_file FILE [SECONDS]: wait until FILE exists and is not empty.
tm_wait_file() {
  local limit="${2:-20}" start=$SECONDS
  until [ -s "$1" ]; do
    ((SECONDS - start <= limit)) || { tm_capture >&2; fail "$1 never appeared"; }
    sleep 0.05
  done
}

# tm_run NAME COMMAND: clear the screen, then run COMMAND in the terminal's shell; its exit
# status goes to $WORK/NAME.status when it ends.
tm_run() {
  rm -f "$WORK/$1.status"
  tm_type "clear; $2; echo \$? > '$WORK/$1.status'"
}

# tm_status NAME: wait for the command of tm_run NAME to end and print its exit status.
tm_status() {
  tm_wait_file "$WORK/$1.status"
  cat "$WORK/$1.status"
}

# After a run the terminal must be as the shell had it: the normal screen (not the program's),
# the cursor visible, the same line discipline, and typed characters echoed again.
tm_expect_restored() {
  local screen word="typed$RANDOM"
  expect_eq "alternate screen after the run" 0 "$(tm display -p -t journey '#{alternate_on}')"
  expect_eq "cursor visible after the run" 1 "$(tm display -p -t journey '#{cursor_flag}')"
  screen="$(tm_capture)"
  grep -q 'ver 1\.8' <<<"$screen" && { printf '%s\n' "$screen" >&2; fail "the program's screen is still shown"; }
  grep -q 'Thank you for using Vexhound\.' <<<"$screen" \
    || { printf '%s\n' "$screen" >&2; fail "the closing message is not on the shell's screen"; }
  rm -f "$WORK/stty.after"
  tm_type "stty -g > '$WORK/stty.after'"
  tm_wait_file "$WORK/stty.after"
  expect_eq "line discipline after the run" "$(cat "$WORK/stty.before")" "$(cat "$WORK/stty.after")"
  tm send-keys -t journey -l "echo $word-ok"
  tm_wait_for "^\\$ echo $word-ok\$" 10 >/dev/null
  tm send-keys -t journey Enter
  tm_wait_for "^$word-ok\$" 10 >/dev/null
}
