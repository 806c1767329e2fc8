// Paints a known screen through the console and waits for a key, for the real-terminal test.
// With a path argument it writes "ready" there (a FIFO) once the screen is drawn.
#include <fcntl.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/video_bios.h"

namespace {

void paint_row(int row, uint8_t attribute, const char* text)
{
    console_window(1, row, 80, row);
    console_set_attribute(attribute);
    console_clear_window();
    console_write(text);
}

}  // namespace

int main(int argc, char** argv)
{
    console_install_signal_handlers();
    console_write("Plain text before the take-over.\r\n");
    int starting_mode = console_get_mode();
    console_set_mode(3);
    bios_registers blink_off = {0x1003, 0, 0, 0};
    bios_video(&blink_off);
    console_set_cursor_shape(CONSOLE_CURSOR_HIDDEN);
    paint_row(1, 0x9E, "  Demo title: yellow on light blue");
    paint_row(2, 0x1F, " White on blue");
    paint_row(3, 0x4E, " Yellow on red");
    paint_row(4, 0x07, " PC characters: \xC9\xCD\xBB \xB0\xB1\xB2\xDB \x01\x03 \x82\xE1");
    paint_row(25, 0x4F, " Status line, white on red");
    console_window(1, 7, 80, 24);
    console_set_attribute(0x70);
    console_clear_window();
    console_window(1, 8, 80, 24);
    console_write(" Press a key to continue . . .");
    console_flush();
    if (argc > 1) {
        int ready = open(argv[1], O_WRONLY);
        if (ready >= 0) {
            ssize_t ignored = write(ready, "ready\n", 6);
            (void)ignored;
            close(ready);
        }
    }
    int key = dos_direct_console_input();
    bios_registers blink_on = {0x1003, 1, 0, 0};
    bios_video(&blink_on);
    console_set_mode(starting_mode);
    console_clear_window();
    console_set_cursor_shape(CONSOLE_CURSOR_NORMAL);
    console_printf("\r\n Key %d. Thank you.\r\n", key);
    return 0;
}
