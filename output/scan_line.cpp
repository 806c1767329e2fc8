// The scan lines and the /P paging. The walk starts a line with show_scan_path (" %-60s  "
// with the full path); show_scan_line ends it and brings the cursor back up one row,
// so a clean file's "\r\n" lets the next line overwrite it, while an infected file's "\r\n\n"
// keeps its line and the next one goes below.
#include "output/scan_line.h"

#include <cstring>

#include "platform/console/console.h"
#include "platform/limits.h"
#include "platform/console/console_input.h"
#include "platform/console/keyboard.h"

paging_record paging;

// Infected-file lines shown before each /P pause.
constexpr int LINES_PER_PAUSE = 12;

void wait_for_key()
{
    console_flush();
    // Direct console input: no echo and no Ctrl-C check, so Ctrl-C here is an ordinary key.
    dos_direct_console_input();
}

void show_scan_path(const char* path)
{
    // Put together by hand rather than formatted: one such line per file scanned.
    constexpr size_t width = SCAN_LINE_PATH_WIDTH;
    char line[1024];
    size_t length = strnlen(path, sizeof line - 4 - width);
    line[0] = ' ';
    memcpy(line + 1, path, length);
    size_t used = 1 + length;
    if (length < width) {
        memset(line + used, ' ', width - length);
        used += width - length;
    }
    line[used++] = ' ';
    line[used++] = ' ';
    line[used] = 0;
    console_write(line);
}

int show_scan_line(const char* text)
{
    console_clear_to_end_of_row();
    console_write(text);

    // On the window's first row there is no row above; the cursor stays where the text left it.
    int row = console_cursor_row();
    if (row > 1)
        console_move_cursor(1, row - 1);

    if (paging.pause && paging.infected_lines >= LINES_PER_PAUSE) {
        console_write("\r\n Press a key to continue . . .\r\n");
        wait_for_key();
        console_clear_window();
        paging.infected_lines = 0;
    }
    return 0;
}
