// A run's screen traffic in miniature, for the transcript test: plain text, the fixed rows, a
// scan window with clean and infected lines, a pause, the summary and the closing message.
// Run with standard output redirected; it writes the transcript there.
#include <cstdio>

#include "platform/console/console.h"
#include "platform/console/console_input.h"
#include "platform/console/keyboard.h"

namespace {

// The start of a scan line, then its end as the scan line output does it.
void scan_line(const char* path, const char* end)
{
    console_printf(" %-20s  ", path);
    console_clear_to_end_of_row();
    console_write(end);
    int row = console_cursor_row();
    if (row > 1)
        console_move_cursor(1, row - 1);
}

void paint_area(int top, int bottom, const char* text)
{
    console_window(1, top, 80, bottom);
    console_clear_window();
    console_write(text);
}

}  // namespace

int main()
{
    console_install_signal_handlers();
    console_write("Before take-over\r\n");
    int starting_mode = console_get_mode();
    console_set_mode(2);
    console_set_cursor_shape(CONSOLE_CURSOR_HIDDEN);
    paint_area(1, 1, " Title row");
    paint_area(2, 5, " Help row one\r\n Help row two\r\n Usage row");
    paint_area(25, 25, " Status row");
    paint_area(7, 24, "");
    console_window(1, 8, 80, 24);

    scan_line("C:\\A.COM", "\r\n");
    scan_line("C:\\B.COM", " Pogue\r\n\n");
    scan_line("C:\\C.COM", "\r\n");
    char path[32];
    for (int i = 1; i <= 20; i++) {
        snprintf(path, sizeof path, "C:\\F%02d.COM", i);
        scan_line(path, " Pogue\r\n\n");
    }
    console_write("\r\n Press a key to continue . . .\r\n");
    dos_direct_console_input();
    console_clear_window();
    scan_line("C:\\G.COM", "\r\n");
    scan_line("C:\\H\x1b\xCD.COM", " MtE \r\n\n");
    scan_line("", " ");
    console_write("\r\n\n Total files checked   = 25\r\n");
    console_write(" Total directories     = 1\r\n");
    console_write(" Infected files        = 22\r\n");
    console_write("\r\n Press a key to continue . . .\r\n");
    dos_direct_console_input();

    console_set_mode(starting_mode);
    console_clear_window();
    console_set_cursor_shape(CONSOLE_CURSOR_NORMAL);
    console_write("\r\n Thank you for using Vexhound.\r\n");
    return 0;
}
