// The screen layout against the console model: the colour choice for each kind of display and
// starting mode, the fixed rows with their attributes, the status line, the scan window, and the
// screen steps of the exit clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "output/report.h"
#include "output/screen.h"
#include "platform/console/console.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "platform/console/video_bios.h"
#include "run/run_state.h"

namespace {

// The width is asked for at each call, so the row helpers below follow a change of mode during a
// test. The row count is fetched only because console_get_size gives both.
int screen_columns()
{
    int rows, columns;
    console_get_size(&rows, &columns);
    return columns;
}

// The characters of a screen row, trailing blanks removed.
std::string row_text(int row)
{
    std::string text;
    for (int column = 1; column <= screen_columns(); column++)
        text += char(console_cell_at(row, column).character);
    // In an all-blank row find_last_not_of gives npos, and npos + 1 wraps round to 0, so the
    // result is the empty string that the tests expect for unpainted rows.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The first column of row whose attribute is not attribute, or 0 when the whole row has it.
int odd_attribute_column(int row, uint8_t attribute)
{
    // Columns count from 1, which leaves 0 free to mean that no column differs.
    for (int column = 1; column <= screen_columns(); column++)
        if (console_cell_at(row, column).attribute != attribute)
            return column;
    return 0;
}

// Puts the program's state, the exit hooks, the keyboard and the console back to a known start,
// then picks the display. Tests set their switches after this call and before setup_console and
// draw_screen.
void start_run(video_display display, int starting_mode)
{
    run_state_reset();
    dos_interrupts_reset();
    dos_process_test_mode(1);
    keyboard_reset_for_test(-1);
    console_reset_for_test(starting_mode);
    video_choose_display(display);
}

const char* const title_row = "  Vexhound  ver 1.8  (11/15/92)  (c) 2026 the Vexhound authors";
// Index 0 is screen row 1, so row r is compared with fixed_rows[r - 1].
const char* const fixed_rows[] = {
    title_row,
    " This program looks for MtE-based viruses in COM and EXE files.",
    " Press CTRL-C or CTRL-BREAK to terminate the search.",
    " VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]",
    " Check a sample collection for misses with /Z and send us the zoo file.",
    " You should consider integrity checkers to control the spread of viruses",
};

// One display with its starting mode and mono switch, followed by what setup_console and
// draw_screen must make of them. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct display_case {
    const char* name;
    video_display display;
    int starting_mode;
    int mono_switch;
    int run_mode;            // the mode set for the run
    int colour;
    // Also decides the blinking check: 1 expects blinking off, 0 expects it on.
    int bright_background;
    // Attributes of the title row, rows 2 to 4, row 5, row 6, rows 7 to 24, the status line.
    uint8_t title, intro, contact, advice, scan, status;
};

// googletest finds this overload by argument type and prints the case's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const display_case& c, std::ostream* out)
{
    *out << c.name;
}

constexpr uint8_t N = 0x07;  // the normal attribute: nothing set

// Bit 7 of an attribute means a bright background when blinking is off, and blinking text when it
// is on. VGA and EGA therefore use 0x9E for the title, while CGA stays with 0x1E, bit 7 clear. Row
// 5 on CGA is 0xF0, bit 7 set with blinking on, hence the case's name.
const display_case display_cases[] = {
    {"colour_vga", VIDEO_VGA_COLOUR, 3, 0, 3, 1, 1, 0x9E, 0xB0, 0xE1, 0x8F, 0x70, 0x4F},
    {"mono_switch_on_colour_vga", VIDEO_VGA_COLOUR, 3, 1, 2, 0, 0, N, N, N, N, N, N},
    {"cga_in_mode_3_blinks_row_5", VIDEO_CGA_COLOUR, 3, 0, 3, 1, 0, 0x1E, 0x20, 0xF0, 0x0F, 0x34,
     0x4F},
    {"ega_with_colour_display", VIDEO_EGA_COLOUR, 3, 0, 3, 1, 1, 0x9E, 0xB0, 0xE1, 0x8F, 0x70,
     0x4F},
    {"monochrome_adapter_mode_7", VIDEO_MONOCHROME, 7, 0, 2, 0, 0, N, N, N, N, N, N},
    {"vga_starting_in_mode_1", VIDEO_VGA_COLOUR, 1, 0, 3, 1, 1, 0x9E, 0xB0, 0xE1, 0x8F, 0x70,
     0x4F},
    {"vga_starting_in_mode_2_is_not_colour", VIDEO_VGA_COLOUR, 2, 0, 2, 0, 0, N, N, N, N, N, N},
};

class screen_display : public ::testing::TestWithParam<display_case> {};

TEST_P(screen_display, colour_choice_layout_and_restore)
{
    const display_case& c = GetParam();
    start_run(c.display, c.starting_mode);
    // Must come before setup_console, which chooses colour and run mode: the same VGA in mode 3
    // runs in mode 3 with the switch at 0 and in mode 2 with it at 1.
    screen_state.mono = c.mono_switch;

    ASSERT_EQ(setup_console(), 0);
    EXPECT_EQ(screen_state.starting_mode, c.starting_mode);
    EXPECT_EQ(screen_state.colour, c.colour);
    EXPECT_EQ(screen_state.bright_background, c.bright_background);
    EXPECT_EQ(screen_state.exit_hook_registered, 1);
    EXPECT_EQ(console_get_mode(), c.run_mode);
    // Blinking is switched off exactly when bright backgrounds are on.
    EXPECT_EQ(bios_video_blinking(), c.bright_background ? 0 : 1);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_HIDDEN);
    EXPECT_EQ(screen_state.screen_rows, 25);
    EXPECT_EQ(screen_state.screen_columns, 80);

    ASSERT_EQ(draw_screen(), 0);
    for (int row = 1; row <= 6; row++)
        EXPECT_EQ(row_text(row), fixed_rows[row - 1]) << "row " << row;
    for (int row = 7; row <= 24; row++)
        EXPECT_EQ(row_text(row), "") << "row " << row;
    EXPECT_EQ(row_text(25), " PAUSE = No  DEL = No BATCH = No O-FILE = None        Z-FILE = None");

    // Indexed by screen row, so entry 0 is a filler. Entries from 7 on are zero and not read, as
    // the loop takes c.scan or c.status for those rows.
    const uint8_t row_attributes[26] = {0, c.title, c.intro, c.intro, c.intro, c.contact, c.advice};
    for (int row = 1; row <= 25; row++) {
        uint8_t expected = row <= 6 ? row_attributes[row] : row == 25 ? c.status : c.scan;
        EXPECT_EQ(odd_attribute_column(row, expected), 0) << "row " << row;
    }

    // The window starts at row 8 although the scan colour starts at row 7, so row 7 is a painted
    // blank line between the fixed text and the scan output.
    int left, top, right, bottom;
    console_get_window(&left, &top, &right, &bottom);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(top, 8);
    EXPECT_EQ(right, 80);
    EXPECT_EQ(bottom, 24);
    EXPECT_EQ(console_cursor_row(), 1);
    EXPECT_EQ(console_cursor_column(), 1);
    EXPECT_EQ(console_get_attribute(), c.scan);

    restore_console();
    EXPECT_EQ(console_get_mode(), c.starting_mode);
    EXPECT_EQ(bios_video_blinking(), 1);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_NORMAL);
    // Only top and bottom are checked here, since the right edge depends on the starting mode:
    // mode 1 has 40 columns, mode 3 has 80.
    console_get_window(&left, &top, &right, &bottom);
    EXPECT_EQ(top, 1);
    EXPECT_EQ(bottom, 25);
    EXPECT_EQ(console_cursor_row(), 1);
    EXPECT_EQ(console_cursor_column(), 1);
    for (int row = 1; row <= 25; row++) {
        EXPECT_EQ(row_text(row), "") << "row " << row;
        EXPECT_EQ(odd_attribute_column(row, N), 0) << "row " << row;
    }
    dos_run_exit_hooks();
}

INSTANTIATE_TEST_SUITE_P(displays, screen_display, ::testing::ValuesIn(display_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The hook that setup_console registers is the exit clean-up, which gives the starting mode back.
TEST(setup_console, registers_the_exit_clean_up)
{
    // Starting in mode 1 makes the restore visible: the run changes to mode 3, so finding mode 1
    // at the end proves that the hook put it back.
    start_run(VIDEO_VGA_COLOUR, 1);
    setup_console();
    draw_screen();
    EXPECT_EQ(console_get_mode(), 3);
    dos_run_exit_hooks();
    EXPECT_EQ(console_get_mode(), 1);
    EXPECT_EQ(bios_video_blinking(), 1);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_NORMAL);
}

// The switches and file names the status line is built from. A file with its flag at 0 is shown as
// None even when a name is set, as in failed_report_shows_none.
struct status_case {
    const char* name;
    int pause, delete_infected, batch;
    int report_on;
    const char* report_name;
    int zoo_on;
    const char* zoo_name;
    const char* expected;  // the whole row, untrimmed, at most 79 characters
};

void PrintTo(const status_case& c, std::ostream* out)
{
    *out << c.name;
}

// A name is padded to ten characters, with two blanks before Z-FILE: A.RPT is followed by seven
// blanks, REPORT.TXT by two. A longer name pushes the rest right until the cut: 43 characters of
// text, the 26 of the WEEKLY-SCAN path, two blanks and "Z-FILE =" make exactly 79.
const status_case status_cases[] = {
    {"short_names", 1, 0, 0, 1, "A.RPT", 1, "B.ZOO",
     " PAUSE = Yes  DEL = No BATCH = No O-FILE = A.RPT       Z-FILE = B.ZOO      "},
    {"ten_character_names", 1, 1, 1, 1, "REPORT.TXT", 1, "SAMPLE.ZOO",
     " PAUSE = Yes  DEL = Yes BATCH = Yes O-FILE = REPORT.TXT  Z-FILE = SAMPLE.ZOO "},
    {"long_name_cut_at_column_79", 0, 1, 0, 1, "C:\\REPORTS\\WEEKLY-SCAN.TXT", 1, "SAMPLES.ZOO",
     " PAUSE = No  DEL = Yes BATCH = No O-FILE = C:\\REPORTS\\WEEKLY-SCAN.TXT  Z-FILE ="},
    {"failed_report_shows_none", 0, 0, 1, 0, "NOPE\\X.TXT", 1, "Z.ZOO",
     " PAUSE = No  DEL = No BATCH = Yes O-FILE = None        Z-FILE = Z.ZOO      "},
    {"names_of_127_characters", 0, 0, 0, 1,
     "C:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
     1,
     "C:\\ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
     " PAUSE = No  DEL = No BATCH = No O-FILE = C:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
};

class status_line : public ::testing::TestWithParam<status_case> {};

TEST_P(status_line, formatted_cut_and_never_wrapping)
{
    const status_case& c = GetParam();
    start_run(VIDEO_VGA_COLOUR, 3);
    screen_state.pause = c.pause;
    screen_state.delete_infected = c.delete_infected;
    screen_state.batch = c.batch;
    // The fields are filled in directly and no file is created, so flag and name can be combined
    // freely.
    report_files.report_on = c.report_on;
    // A name must be shorter than PATH_TEXT_CHARS for strncpy to write its terminating zero.
    strncpy(report_files.report_name, c.report_name, PATH_TEXT_CHARS);
    report_files.zoo_on = c.zoo_on;
    strncpy(report_files.zoo_name, c.zoo_name, PATH_TEXT_CHARS);
    setup_console();
    draw_screen();

    std::string expected = c.expected;
    // Has to stop the test here: with more than 80 characters the unsigned 80 - expected.size()
    // below would wrap to a huge length.
    ASSERT_LE(expected.size(), 79u);
    std::string row;
    // Read untrimmed, unlike row_text, so that the padding blanks and column 80 are compared too.
    for (int column = 1; column <= 80; column++)
        row += char(console_cell_at(25, column).character);
    EXPECT_EQ(row, expected + std::string(80 - expected.size(), ' '));
    // The colour must fill all 80 columns, including those the text does not reach.
    EXPECT_EQ(odd_attribute_column(25, 0x4F), 0);
    // Nothing scrolled: the rows above are as painted.
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(odd_attribute_column(24, 0x70), 0);
    // Had the screen scrolled by one line, row 1 would hold the second fixed row instead of the
    // title.
    EXPECT_EQ(row_text(1), title_row);
    dos_run_exit_hooks();
}

INSTANTIATE_TEST_SUITE_P(names, status_line, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(screen_texts, maker_texts_fit_their_rows)
{
    EXPECT_LE(strlen(maker_notice), 46u);
    // A limit of 79 characters keeps column 80 of the row free, the same limit the status line is
    // cut to.
    EXPECT_LE(strlen(maker_contact_line), 79u);
}

}  // namespace
