// The end of each scan line and the /P paging. The walk prints the start of a line
// (" %-60s  " with the full path); show_scan_line ends it and brings the cursor back up one row,
// so a clean file's "\r\n" lets the next line overwrite it, while an infected file's "\r\n\n"
// keeps its line and the next one goes below.
#include "output/scan_line.h"

#include "platform/console.h"
#include "platform/keyboard.h"
#include "run/run_state.h"

// Infected-file lines shown before each /P pause.
constexpr int LINES_PER_PAUSE = 12;

void wait_for_key()
{
    console_flush();
    // Direct console input: no echo and no Ctrl-C check, so Ctrl-C here is an ordinary key.
    dos_direct_console_input();
}

int show_scan_line(const char* text)
{
    console_clear_to_end_of_row();
    console_write(text);

    // On the window's first row there is no row above; the cursor stays where the text left it.
    int row = console_cursor_row();
    if (row > 1)
        console_move_cursor(1, row - 1);

    if (run_state.pause && run_state.infected_lines >= LINES_PER_PAUSE) {
        console_write("\r\n Press a key to continue . . .\r\n");
        wait_for_key();
        console_clear_window();
        run_state.infected_lines = 0;
    }
    return 0;
}
