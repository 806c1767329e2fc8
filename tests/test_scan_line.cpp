// Scan lines in the scan window: what stays on screen for clean, infected and unreadable files,
// scrolling on the last row, the line after the walk, long paths, and the /P pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "output/scan_line.h"
#include "output/screen.h"
#include "platform/console/console.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "platform/console/video_bios.h"
#include "run/run_state.h"
#include "tests/fixtures.h"

namespace {

constexpr int WINDOW_TOP = 8;      // screen row of the scan window's first row
constexpr int WINDOW_ROWS = 17;    // rows 8 to 24

std::string screen_row(int row)
{
    std::string text;
    for (int column = 1; column <= 80; column++)
        text += char(console_cell_at(row, column).character);
    return text;
}

// Window row (from 1), trailing blanks removed.
std::string window_row(int row)
{
    std::string text = screen_row(WINDOW_TOP + row - 1);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// transcript_fd: where rows that leave the window are written (-1: nowhere).
void start_screen(int pause, int key_fd, int transcript_fd = -1)
{
    run_state_reset();
    dos_interrupts_reset();
    dos_process_test_mode(1);
    keyboard_reset_for_test(key_fd);
    console_reset_for_test(3);
    if (transcript_fd >= 0)
        console_attach_transcript_for_test(transcript_fd);
    video_choose_display(VIDEO_VGA_COLOUR);
    paging.pause = pause;
    setup_console();
    draw_screen();
}

std::string path_of(int n)
{
    return "C:\\TREE\\FILE" + std::to_string(n) + ".COM";
}

// The row a scan line leaves: " %-60s  " and the text that ended it.
std::string line_of(const std::string& path, const std::string& ending = "")
{
    std::string line = " " + path;
    if (path.size() < 60)
        line += std::string(60 - path.size(), ' ');
    line += "  " + ending;
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

// One file as the walk and the engine show it.
struct file_step {
    enum kind { clean, infected, unreadable_with_message, unreadable } what;
    std::string path;
};

void show_file(const file_step& step)
{
    console_printf(" %-60s  ", step.path.c_str());
    switch (step.what) {
    case file_step::clean:
    case file_step::unreadable:
        show_scan_line("\r\n");
        break;
    case file_step::infected:
        paging.infected_lines++;
        show_scan_line(" Pogue\r\n\n");
        break;
    case file_step::unreadable_with_message:
        console_write("\r\n Error opening file.\r\n");
        show_scan_line("\r\n");
        break;
    }
}

std::vector<file_step> infected_files(int from, int to)
{
    std::vector<file_step> steps;
    for (int n = from; n <= to; n++)
        steps.push_back({file_step::infected, path_of(n)});
    return steps;
}

struct sequence_case {
    const char* name;
    std::vector<file_step> files;
    bool end_of_walk;                  // the run driver's final " " and the summary's first line
    std::vector<std::string> rows;     // window rows from the top; the rest are blank
    int column, row;                   // cursor in the window at the end
};

void PrintTo(const sequence_case& c, std::ostream* out)
{
    *out << c.name;
}

const std::string long_path =
    "C:\\A-VERY-LONG-DIRECTORY-NAME\\AND-ANOTHER-ONE-BELOW-IT\\THIRD-LEVEL\\FOURTH\\PROGRAM.COM";
// The longest path whose line still fits on one row.
const std::string path_of_60 = "C:\\" + std::string(53, 'X') + ".COM";

std::vector<sequence_case> sequence_cases()
{
    std::vector<sequence_case> cases;
    cases.push_back({"clean_line_stays_until_overwritten",
                     {{file_step::clean, path_of(1)}}, false, {line_of(path_of(1))}, 1, 1});
    cases.push_back({"clean_line_is_overwritten_by_the_next",
                     {{file_step::clean, path_of_60}, {file_step::clean, path_of(2)}}, false,
                     {line_of(path_of(2))}, 1, 1});
    cases.push_back({"end_of_walk_clears_the_last_clean_path",
                     {{file_step::clean, path_of(1)}}, true, {"", "", " Total"}, 7, 3});
    cases.push_back({"end_of_walk_without_files", {}, true, {"", "", " Total"}, 7, 3});
    cases.push_back({"infected_line_stays",
                     {{file_step::infected, path_of(1)}, {file_step::clean, path_of(2)}}, true,
                     {line_of(path_of(1), " Pogue"), "", " Total"}, 7, 3});
    cases.push_back({"unreadable_message_stays_below_its_path",
                     {{file_step::unreadable_with_message, path_of(1)},
                      {file_step::clean, path_of(2)}},
                     false, {line_of(path_of(1)), " Error opening file.", line_of(path_of(2))}, 1,
                     3});
    cases.push_back({"unreadable_without_message_is_overwritten",
                     {{file_step::unreadable, path_of(1)}, {file_step::clean, path_of(2)}}, false,
                     {line_of(path_of(2))}, 1, 1});
    {
        // Infected files 1 to 16 fill rows 1 to 16; the 17th is on the last row, and its two
        // line feeds scroll the window twice.
        sequence_case c{"infected_on_the_last_row_scrolls", infected_files(1, 17), false, {}, 1,
                        16};
        for (int n = 3; n <= 17; n++)
            c.rows.push_back(line_of(path_of(n), " Pogue"));
        cases.push_back(c);
    }
    {
        // " " and 85 characters: the path fills row 1 and the verdict follows on row 2.
        std::string text = " " + long_path + "   Pogue";
        cases.push_back({"path_longer_than_60_wraps", {{file_step::infected, long_path}}, false,
                         {text.substr(0, 80), text.substr(80)}, 1, 3});
    }
    {
        sequence_case c{"without_pause_no_prompt", infected_files(1, 13), false, {}, 1, 14};
        for (int n = 1; n <= 13; n++)
            c.rows.push_back(line_of(path_of(n), " Pogue"));
        cases.push_back(c);
    }
    return cases;
}

class scan_window : public ::testing::TestWithParam<sequence_case> {};

TEST_P(scan_window, rows_and_cursor)
{
    const sequence_case& c = GetParam();
    start_screen(0, -1);
    for (const file_step& step : c.files)
        show_file(step);
    if (c.end_of_walk) {
        show_scan_line(" ");
        console_write("\r\n\n Total");
    }
    for (int row = 1; row <= WINDOW_ROWS; row++) {
        std::string expected = row <= int(c.rows.size()) ? c.rows[row - 1] : "";
        EXPECT_EQ(window_row(row), expected) << "window row " << row;
    }
    EXPECT_EQ(console_cursor_column(), c.column);
    EXPECT_EQ(console_cursor_row(), c.row);
    // The fixed rows around the window are untouched.
    EXPECT_EQ(screen_row(7), std::string(80, ' '));
    EXPECT_EQ(screen_row(25).substr(0, 8), " PAUSE =");
    dos_run_exit_hooks();
}

INSTANTIATE_TEST_SUITE_P(sequences, scan_window, ::testing::ValuesIn(sequence_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(show_scan_line, verdict_text_starts_in_column_64)
{
    start_screen(0, -1);
    show_file({file_step::infected, path_of(1)});
    std::string row = screen_row(WINDOW_TOP);
    EXPECT_EQ(row.substr(63, 6), " Pogue");
    EXPECT_EQ(row.substr(0, 1 + path_of(1).size()), line_of(path_of(1)));
    EXPECT_EQ(paging.infected_lines, 1);
    dos_run_exit_hooks();
}

struct pause_case {
    const char* name;
    int pause;
    int infected;
    int infected_lines_after;
    int keys_left;              // of the two keys given
    int prompts;
    std::vector<std::string> rows;
};

void PrintTo(const pause_case& c, std::ostream* out)
{
    *out << c.name;
}

const pause_case pause_cases[] = {
    {"twelfth_line_pauses_and_clears", 1, 12, 0, 1, 1, {}},
    {"thirteenth_line_starts_at_the_top", 1, 13, 1, 1, 1, {line_of(path_of(13), " Pogue")}},
    {"twenty_fourth_line_pauses_again", 1, 24, 0, 0, 2, {}},
    {"counter_grows_without_pause", 0, 12, 12, 2, 0, {}},
};

class pause_after_twelve : public ::testing::TestWithParam<pause_case> {};

TEST_P(pause_after_twelve, waits_for_a_key_and_clears)
{
    const pause_case& c = GetParam();
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_EQ(write(keys[1], "xy", 2), 2);
    close(keys[1]);
    temp_dir dir;
    int transcript = open((dir / "transcript").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(transcript, 0);
    start_screen(c.pause, keys[0], transcript);

    for (const file_step& step : infected_files(1, c.infected))
        show_file(step);

    EXPECT_EQ(paging.infected_lines, c.infected_lines_after);
    std::vector<std::string> rows = c.rows;
    if (!c.pause)
        for (int n = 1; n <= c.infected; n++)
            rows.push_back(line_of(path_of(n), " Pogue"));
    for (int row = 1; row <= WINDOW_ROWS; row++) {
        std::string expected = row <= int(rows.size()) ? rows[row - 1] : "";
        EXPECT_EQ(window_row(row), expected) << "window row " << row;
    }
    EXPECT_EQ(console_cursor_column(), 1);
    EXPECT_EQ(console_cursor_row(), int(rows.size()) + 1);

    // The keys not taken by a pause are still there to read.
    int left = 0;
    while (left < 3 && bios_key_waiting()) {
        bios_read_key();
        left++;
    }
    EXPECT_EQ(left, c.keys_left);

    // The rows a pause cleared went to the transcript: twelve infected lines, a blank row (not
    // written) and the prompt.
    console_flush();
    std::string expected;
    for (int page = 0; page < c.prompts; page++) {
        for (int n = 12 * page + 1; n <= 12 * page + 12; n++)
            expected += line_of(path_of(n), " Pogue") + "\n";
        expected += " Press a key to continue . . .\n";
    }
    EXPECT_EQ(read_file(dir / "transcript"), expected);

    keyboard_reset_for_test(-1);
    console_reset_for_test(3);
    close(transcript);
    close(keys[0]);
    dos_run_exit_hooks();
}

INSTANTIATE_TEST_SUITE_P(pages, pause_after_twelve, ::testing::ValuesIn(pause_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
