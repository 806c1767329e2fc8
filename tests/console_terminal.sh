# The console on a real terminal: tmux provides an 80x25 pseudo-terminal (so this runs without
# one, in CI too). A demo program paints a known screen and waits for a key; the pane is
# captured with and without colours and compared, a key is sent, and the terminal must be back
# on its normal screen with the cursor shown and the line discipline as before.
# Usage: bash console_terminal.sh VEXHOUND_BINARY BUILD_DIR
set -u
build_dir=$(cd "$2" && pwd)
demo=$build_dir/tests/prog_console_demo

if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: tmux is not installed"
    exit 0
fi

work=$(mktemp -d)
socket=vexhound-console-$$
export LANG=C.UTF-8
unset LC_ALL NO_COLOR
t() { tmux -L "$socket" "$@"; }
cleanup() { t kill-server >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The pane's contents must settle: tmux reads the program's output on its own schedule.
wait_for_pane() {
    for _ in $(seq 1 100); do
        t capture-pane -p | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

mkfifo "$work/ready"
printf 'set -g default-terminal tmux-256color\nset -g status off\n' > "$work/tmux.conf"
t -f "$work/tmux.conf" new-session -d -x 80 -y 25 \
    "cd '$work' && stty -g > before && '$demo' '$work/ready'; echo \$? > status; stty -g > after; tmux -L '$socket' wait-for -S finished; read ignored"

if ! timeout 30 cat "$work/ready" > /dev/null; then
    fail "the demo never drew its screen"
    exit 1
fi
wait_for_pane "Press a key" || fail "the prompt never appeared"

expected_screen=$(cat <<'EOF'
  Demo title: yellow on light blue
 White on blue
 Yellow on red
 PC characters: ╔═╗ ░▒▓█ ☺♥ éß



 Press a key to continue . . .
















 Status line, white on red
EOF
)
[ "$(t capture-pane -p)" = "$expected_screen" ] || {
    fail "screen differs"
    t capture-pane -p
}

# Colours: PC 9 (light blue) background is bright blue while blinking is off, PC 1 blue, 4
# red, E yellow (bright), F white, 70h black on light grey.
t capture-pane -p -e > "$work/colours"
esc=$(printf '\033')
check_row() {
    local row=$1 sgr=$2
    sed -n "${row}p" "$work/colours" | grep -qF -- "$sgr" || {
        fail "row $row lacks colours $(printf '%s' "$sgr" | cat -v)"
        sed -n "${row}p" "$work/colours" | cat -v
    }
}
check_row 1 "${esc}[93m${esc}[104m  Demo title"
check_row 2 "${esc}[97m${esc}[44m White on blue"
check_row 3 "${esc}[93m${esc}[41m Yellow on red"
check_row 7 "${esc}[30m${esc}[47m"
check_row 25 "${esc}[97m${esc}[41m Status line"

[ "$(t display -p '#{alternate_on} #{cursor_flag}')" = "1 0" ] ||
    fail "while running: alternate screen and hidden cursor expected"

t send-keys x
if ! timeout 30 tmux -L "$socket" wait-for finished; then
    fail "the demo did not end after a key"
    exit 1
fi
[ "$(cat "$work/status")" = 0 ] || fail "demo status $(cat "$work/status")"
[ "$(t display -p '#{alternate_on} #{cursor_flag}')" = "0 1" ] ||
    fail "after the give-back: normal screen and visible cursor expected"
cmp -s "$work/before" "$work/after" || fail "line discipline not restored"
wait_for_pane "Key 120. Thank you." || fail "closing text missing on the normal screen"
t capture-pane -p | grep -qF "Plain text before the take-over." ||
    fail "plain text written before the take-over is gone"
t capture-pane -p | grep -qF "Press a key" && fail "the alternate screen leaked onto the normal one"

[ "$failures" = 0 ] && echo "PASS"
exit "$failures"
