# The console on a real terminal: tmux provides an 80x25 pseudo-terminal (so this runs without
# one, in CI too). A demo program paints a known screen and waits for a key. The pane is
# captured with and without colours and compared; a resize, a stop and a continue must repaint;
# after a key, an exit without the give-back, or a fatal signal, the terminal must be back on
# its normal screen with the cursor shown and the line discipline as before.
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
printf 'set -g default-terminal tmux-256color\nset -g status off\n' > "$work/tmux.conf"

# Retry a check while tmux catches up with the program's output (it reads the pane on its own
# schedule); false when it never holds.
eventually() {
    for _ in $(seq 1 100); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
pane_has() { t capture-pane -t "$session" -p | grep -qF -- "$1"; }
pane_lacks() { ! pane_has "$1"; }
pane_state_is() { [ "$(t display -t "$session" -p '#{alternate_on} #{cursor_flag}')" = "$1" ]; }
pane_rows_are() { [ "$(t capture-pane -t "$session" -p | wc -l)" = "$1" ]; }

# Start the demo in its own session; sets session and pid.
start_demo() {
    session=$1
    local mode=${2:-}
    mkfifo "$work/$session.ready"
    t -f "$work/tmux.conf" new-session -d -s "$session" -x 80 -y 25 \
        "cd '$work' && stty -g > $session.before && '$demo' '$work/$session.ready' $mode; echo \$? > $session.status; stty -g > $session.after; tmux -L '$socket' wait-for -S $session-finished; read ignored"
    local line
    if ! line=$(timeout 30 cat "$work/$session.ready"); then
        fail "$session: the demo never drew its screen"
        return 1
    fi
    pid=${line#ready }
    eventually pane_has "Press a key" || fail "$session: the prompt never appeared"
}

# After the demo ended: its status, the normal screen, the cursor, the line discipline.
check_given_back() {
    local status=$1
    if ! timeout 30 tmux -L "$socket" wait-for "$session-finished"; then
        fail "$session: the demo did not end"
        return 1
    fi
    [ "$(cat "$work/$session.status")" = "$status" ] ||
        fail "$session: status $(cat "$work/$session.status"), expected $status"
    pane_state_is "0 1" || fail "$session: normal screen and visible cursor expected at the end"
    cmp -s "$work/$session.before" "$work/$session.after" ||
        fail "$session: line discipline not restored"
    pane_has "Plain text before the take-over." ||
        fail "$session: plain text written before the take-over is gone"
    pane_lacks "Demo title" || fail "$session: the alternate screen leaked onto the normal one"
    pane_lacks "Status line" || fail "$session: the alternate screen leaked onto the normal one"
}

# The normal screen after the give-back, from the plain text before the take-over on, trailing
# blanks removed.
given_back_lines() {
    t capture-pane -t "$session" -p -S - | sed 's/ *$//' | sed -n '/^Plain text before the take-over\.$/,$p' |
        sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

expected_screen=$(cat <<'EOF'
  Demo title: yellow on light blue
 White on blue
 Yellow on red
 PC characters: ╔═╗ ░▒▓█ ☺♥ éß



 Press a key to continue . . .
















 Status line, white on red
EOF
)
screen_is_expected() { [ "$(t capture-pane -t "$session" -p)" = "$expected_screen" ]; }

# --- A whole run: paint, colours, resize, stop and continue, key, give-back ----------------
if start_demo run job; then
    screen_is_expected || {
        fail "run: screen differs"
        t capture-pane -t "$session" -p
    }

    # Colours: PC 9 (light blue) background is bright blue while blinking is off, PC 1 blue,
    # 4 red, E yellow (bright), F white, 70h black on light grey.
    t capture-pane -t "$session" -p -e > "$work/colours"
    esc=$(printf '\033')
    check_row() {
        sed -n "$1p" "$work/colours" | grep -qF -- "$2" || {
            fail "run: row $1 lacks colours $(printf '%s' "$2" | cat -v)"
            sed -n "$1p" "$work/colours" | cat -v
        }
    }
    check_row 1 "${esc}[93m${esc}[104m  Demo title"
    check_row 2 "${esc}[97m${esc}[44m White on blue"
    check_row 3 "${esc}[93m${esc}[41m Yellow on red"
    check_row 7 "${esc}[30m${esc}[47m"
    check_row 25 "${esc}[97m${esc}[41m Status line"
    pane_state_is "1 0" || fail "run: alternate screen and hidden cursor expected"

    # A smaller terminal shows the top left part; the full size is repainted whole.
    t resize-window -t "$session" -x 60 -y 20
    eventually pane_rows_are 20 || fail "run: pane did not shrink"
    eventually pane_has "  Demo title: yellow on light blue" || fail "run: top left lost at 60x20"
    pane_has "Status line" && fail "run: row 25 shown on a 20-row terminal"
    t resize-window -t "$session" -x 80 -y 25
    eventually screen_is_expected || fail "run: not repainted after growing back"

    # Ctrl-Z gives the terminal back; continuing takes it again, repainted.
    kill -TSTP "$pid"
    eventually pane_state_is "0 1" || fail "run: a stop did not give the terminal back"
    eventually pane_has "Plain text before the take-over." || fail "run: normal screen not shown"
    kill -CONT "$pid"
    eventually pane_state_is "1 0" || fail "run: a continue did not take the terminal again"
    eventually screen_is_expected || fail "run: not repainted after continuing"

    t send-keys -t "$session" x
    check_given_back 0
    eventually pane_has "Key 120. Thank you." || fail "run: closing text missing"
    # The window's rows (the transcript) stay on the normal screen, before the closing text.
    expected_after=$(printf '%s\n' "Plain text before the take-over." " Press a key to continue . . ." "" " Key 120. Thank you.")
    [ "$(given_back_lines)" = "$expected_after" ] || {
        fail "run: the normal screen does not hold the transcript and the closing text"
        given_back_lines
    }
fi

# --- An exit without the give-back: the exit hook gives the terminal back ------------------
if start_demo early exit; then
    t send-keys -t "$session" y
    check_given_back 3
fi

# --- A fatal signal: the handler gives the terminal back, then the signal ends the process --
if start_demo fatal; then
    kill -SEGV "$pid"
    check_given_back $((128 + 11))
fi

# --- No standard input at all: the screen is drawn all the same, the key wait returns at once -
session=closed
t -f "$work/tmux.conf" new-session -d -s "$session" -x 80 -y 25 \
    "cd '$work' && stty -g > $session.before && '$demo' 0<&-; echo \$? > $session.status; stty -g > $session.after; tmux -L '$socket' wait-for -S $session-finished; read ignored"
check_given_back 0
eventually pane_has "Key 0. Thank you." || fail "closed: the key wait did not return at once"

[ "$failures" = 0 ] && echo "PASS"
exit "$failures"
