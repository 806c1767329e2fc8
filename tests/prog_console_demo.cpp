// Paints a known screen through the console and waits for a key, for the real-terminal test.
// With a path argument it writes "ready PID" there (a FIFO) once the screen is drawn. A second
// argument "exit" ends the process after the key without giving the screen back first; "job"
// runs the demo as its own foreground process group below a waiting parent, as a shell with job
// control would, so that a stop signal really stops it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console/console.h"
#include "platform/console/console_input.h"
#include "platform/console/keyboard.h"
#include "platform/console/video_bios.h"

namespace {

void paint_row(int row, uint8_t attribute, const char* text)
{
    console_window(1, row, 80, row);
    console_set_attribute(attribute);
    console_clear_window();
    console_write(text);
}

}  // namespace

// The parent waits for the demo (through its stops) and takes the terminal back at the end.
void run_as_job()
{
    signal(SIGTTOU, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        signal(SIGTTOU, SIG_DFL);
        return;
    }
    setpgid(child, child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    tcsetpgrp(STDIN_FILENO, getpgrp());
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int main(int argc, char** argv)
{
    if (argc > 2 && strcmp(argv[2], "job") == 0)
        run_as_job();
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
            char line[32];
            int length = snprintf(line, sizeof line, "ready %d\n", int(getpid()));
            ssize_t ignored = write(ready, line, size_t(length));
            (void)ignored;
            close(ready);
        }
    }
    int key = dos_direct_console_input();
    if (argc > 2 && strcmp(argv[2], "exit") == 0)
        exit(3);
    bios_registers blink_on = {0x1003, 1, 0, 0};
    bios_video(&blink_on);
    console_set_mode(starting_mode);
    console_clear_window();
    console_set_cursor_shape(CONSOLE_CURSOR_NORMAL);
    console_printf("\r\n Key %d. Thank you.\r\n", key);
    return 0;
}
