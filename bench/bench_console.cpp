// The scan line of every clean file: write about 70 characters, clear to the end of the row,
// write "\r\n", move the cursor back up. Against the model alone, and with the terminal
// renderer attached to /dev/null (drawing throttled to every 30 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/console/console.h"

namespace {

const char scan_line_start[] =
    " C:\\GAMES\\ARCADE\\LEVELS\\PACK0001\\RUNNER.COM                      ";

void scan_window()
{
    console_set_mode(3);
    console_window(1, 8, 80, 24);
}

void one_clean_file()
{
    console_write(scan_line_start);
    console_clear_to_end_of_row();
    console_write("\r\n");
    int row = console_cursor_row();
    if (row > 1)
        console_move_cursor(1, row - 1);
}

void clean_file_model_only(benchmark::State& state)
{
    console_reset_for_test(3);
    scan_window();
    for (auto _ : state)
        one_clean_file();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(clean_file_model_only);

void clean_file_terminal_renderer(benchmark::State& state)
{
    int null_fd = open("/dev/null", O_RDWR);
    console_attach_terminal_for_test(null_fd, null_fd, "xterm-256color");
    scan_window();
    if (!console_renderer_active()) {
        state.SkipWithError("the terminal renderer cannot start on /dev/null");
        return;
    }
    for (auto _ : state)
        one_clean_file();
    console_flush();
    state.SetItemsProcessed(state.iterations());
    console_reset_for_test(3);
    close(null_fd);
}
BENCHMARK(clean_file_terminal_renderer);

}  // namespace
