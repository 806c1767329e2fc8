// The console model: small scripts of console calls and the cells and cursor they leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/video_bios.h"

namespace {

// Plays small scripts of console calls against the console model and compares the cells, cursor
// and bell count they leave. The builder functions make steps, a table groups them into cases, and
// one parameterised test resets the console, feeds every step through the dispatcher and then
// reads the screen back. The console keeps its state between calls, so the console tests start
// from a reset in a chosen mode. The remaining tests call the console directly for modes,
// take-over, cursor shape, formatted output and out-of-range cells, and the last one puts register
// requests to the video BIOS for four displays.
enum step_kind { WRITE, WINDOW, CLEAR, CLEAR_ROW, MOVE, ATTRIBUTE, COLOUR, MODE };

// The kind decides which fields count: text is read for WRITE alone, and a to d hold the numbers
// of the other kinds, with unused ones left 0.
struct step {
    step_kind kind;
    const char* text;
    int a, b, c, d;
};

step write(const char* text) { return {WRITE, text, 0, 0, 0, 0}; }
// Edges are 1-based screen positions and both ends belong to the window: window(5, 3, 8, 6) is
// four columns wide, so "abcdef" puts "abcd" in columns 5 to 8 and "ef" in the next row.
step window(int l, int t, int r, int b) { return {WINDOW, nullptr, l, t, r, b}; }
step clear() { return {CLEAR, nullptr, 0, 0, 0, 0}; }
step clear_row() { return {CLEAR_ROW, nullptr, 0, 0, 0, 0}; }
// Column comes first here, while the expected cells and cursor are given row first. The position
// counts from the window's corner: in window(10, 5, 20, 10), move(10, 6) lands on screen column
// 19, row 10.
step move(int column, int row) { return {MOVE, nullptr, column, row, 0, 0}; }
step attribute(int a) { return {ATTRIBUTE, nullptr, a, 0, 0, 0}; }
// The low four bits and the top bit come from c, and bits 4 to 6 stay from the old attribute: 0x34
// with colour 0x8F gives 0xBF, and 0x9E with 0x01 gives 0x11.
step colour(int c) { return {COLOUR, nullptr, c, 0, 0, 0}; }
step mode(int m) { return {MODE, nullptr, m, 0, 0, 0}; }

// Row and column are screen positions, whatever window is open. These checks cover what the row
// texts cannot show: attributes, and blanks at the end of a row.
struct cell_check {
    int row, column;
    char character;
    int attribute;
};

struct script_case {
    const char* name;
    // The mode given to the reset, before the first step. It matters to the mode cases: from 7,
    // mode(2) clears the screen, while from 3, mode(3) keeps it.
    int starting_mode;
    std::vector<step> steps;
    // Screen rows (1-based) and their text from column 1, trailing blanks removed.
    std::vector<std::pair<int, std::string>> rows;
    int cursor_row, cursor_column;  // within the active window
    std::vector<cell_check> cells;
    int bells;
};

void run(const step& s)
{
    switch (s.kind) {
    case WRITE: console_write(s.text); break;
    case WINDOW: console_window(s.a, s.b, s.c, s.d); break;
    case CLEAR: console_clear_window(); break;
    case CLEAR_ROW: console_clear_to_end_of_row(); break;
    case MOVE: console_move_cursor(s.a, s.b); break;
    case ATTRIBUTE: console_set_attribute(uint8_t(s.a)); break;
    case COLOUR: console_set_text_colour(s.a); break;
    case MODE: console_set_mode(s.a); break;
    }
}

// Reads 80 columns in every mode, so the mode 1 cases also require columns 41 to 80 to read as
// spaces: a zero character there would stay in the text and fail the comparison.
std::string row_text(int row)
{
    std::string text;
    for (int c = 1; c <= 80; c++)
        text += char(console_cell_at(row, c).character);
    // For a blank row the search returns npos, and adding 1 wraps it to 0, so the whole string is
    // erased and the result is "".
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Ignored steps are proved by what follows them: after a refused window or move, the next
// character must continue where the last one ended. In the bottom-row scroll case "three" pushes
// "one" out of rows 2 to 3, and the new row is filled with 0x1E up to column 10, while column 11
// keeps 0x07.
const script_case script_cases[] = {
    {"plain_text_moves_right", 3, {write("abc")}, {{1, "abc"}}, 1, 4, {{1, 1, 'a', 0x07}}, 0},
    {"carriage_return_goes_to_column_one", 3, {write("abc\rX")}, {{1, "Xbc"}}, 1, 2, {}, 0},
    {"line_feed_keeps_the_column", 3, {write("ab\ncd")}, {{1, "ab"}, {2, "  cd"}}, 2, 5, {}, 0},
    {"carriage_return_line_feed", 3, {write("ab\r\ncd")}, {{1, "ab"}, {2, "cd"}}, 2, 3, {}, 0},
    {"bell_sounds_and_moves_nothing", 3, {write("a\ab\a")}, {{1, "ab"}}, 1, 3, {}, 2},
    {"wrap_at_the_window_right_edge", 3, {window(5, 3, 8, 6), write("abcdef")},
     {{3, "    abcd"}, {4, "    ef"}}, 2, 3, {}, 0},
    {"scroll_at_the_window_bottom_row", 3,
     {write("above"), window(1, 2, 10, 3), attribute(0x1E), write("one\r\ntwo\r\nthree")},
     {{1, "above"}, {2, "two"}, {3, "three"}}, 2, 6,
     {{3, 10, ' ', 0x1E}, {3, 11, ' ', 0x07}, {2, 1, 't', 0x1E}}, 0},
    {"last_cell_of_the_window_scrolls_at_once", 3, {window(1, 1, 4, 2), write("abcdefgh")},
     {{1, "efgh"}, {2, ""}}, 2, 1, {}, 0},
    {"line_feed_on_the_last_row_scrolls", 3, {window(1, 1, 10, 2), write("a\r\nbc\n")},
     {{1, "bc"}, {2, ""}}, 2, 3, {}, 0},
    {"clear_fills_the_window_only", 3,
     {write("xxxxxxxx\r\nxxxxxxxx\r\nxxxxxxxx"), window(3, 2, 6, 3), attribute(0x20), clear()},
     {{1, "xxxxxxxx"}, {2, "xx    xx"}, {3, "xx    xx"}}, 1, 1,
     {{2, 3, ' ', 0x20}, {3, 6, ' ', 0x20}, {2, 7, 'x', 0x07}, {1, 3, 'x', 0x07}}, 0},
    {"clear_to_end_of_row_stops_at_the_window_edge", 3,
     {write("abcdefghijkl"), window(1, 1, 10, 2), move(3, 1), attribute(0x4F), clear_row()},
     {{1, "ab        kl"}}, 1, 3, {{1, 10, ' ', 0x4F}, {1, 11, 'k', 0x07}}, 0},
    {"window_wider_than_the_screen_is_ignored", 3,
     {window(5, 5, 10, 10), write("a"), window(1, 1, 81, 25), write("b")},
     {{5, "    ab"}}, 1, 3, {}, 0},
    {"window_taller_than_the_screen_is_ignored", 3, {write("a"), window(1, 1, 80, 26), write("b")},
     {{1, "ab"}}, 1, 3, {}, 0},
    {"window_at_column_zero_is_ignored", 3, {write("a"), window(0, 1, 10, 5), write("b")},
     {{1, "ab"}}, 1, 3, {}, 0},
    {"window_turned_round_is_ignored", 3, {write("a"), window(10, 1, 5, 5), write("b")},
     {{1, "ab"}}, 1, 3, {}, 0},
    {"window_past_forty_columns_in_mode_1", 1, {write("a"), window(1, 1, 41, 5), write("b")},
     {{1, "ab"}}, 1, 3, {}, 0},
    {"opening_a_window_moves_the_cursor", 3, {write("abc"), window(2, 2, 5, 5), write("x")},
     {{1, "abc"}, {2, " x"}}, 1, 2, {}, 0},
    {"cursor_position_inside_the_window", 3, {window(10, 5, 20, 10), move(10, 6), write("z")},
     {{10, "                  z"}}, 6, 11, {}, 0},
    {"cursor_position_outside_the_window_is_ignored", 3,
     {window(10, 5, 20, 10), write("ab"), move(12, 1), move(1, 7), move(0, 1), move(1, 0),
      write("c")},
     {{5, "         abc"}}, 1, 4, {}, 0},
    {"text_colour_keeps_the_background_takes_the_top_bit", 3,
     {attribute(0x9E), colour(0x01), write("a"), attribute(0x34), colour(0x8F), write("b"),
      attribute(0xF0), colour(0x7E), write("c")},
     {{1, "abc"}}, 1, 4, {{1, 1, 'a', 0x11}, {1, 2, 'b', 0xBF}, {1, 3, 'c', 0x7E}}, 0},
    {"same_mode_keeps_the_screen", 3,
     {write("keep"), window(5, 5, 10, 10), attribute(0x4F), mode(3), write("X")},
     {{1, "Xeep"}}, 1, 2, {{1, 1, 'X', 0x07}}, 0},
    {"other_mode_clears_the_screen", 7, {attribute(0x70), write("gone"), mode(2), write("Y")},
     {{1, "Y"}}, 1, 2, {{1, 1, 'Y', 0x07}, {1, 2, ' ', 0x07}}, 0},
    {"mode_1_has_forty_columns", 3,
     {mode(1), write("0123456789012345678901234567890123456789AB")},
     {{1, "0123456789012345678901234567890123456789"}, {2, "AB"}}, 2, 3, {}, 0},
};

class console_script : public testing::TestWithParam<script_case> {};

TEST_P(console_script, leaves_cells_and_cursor)
{
    const script_case& c = GetParam();
    // Without this, the window, attribute and bell count of the case before would carry over into
    // this one.
    console_reset_for_test(c.starting_mode);
    for (const step& s : c.steps)
        run(s);
    // Only the listed rows are compared; a case that cares about an empty row has to list it with
    // "".
    for (const auto& [row, text] : c.rows)
        EXPECT_EQ(row_text(row), text) << "row " << row;
    // Window-relative, unlike the cells: in the right-edge wrap case the cursor is at screen row
    // 4, column 7, which is row 2, column 3 of the window.
    EXPECT_EQ(console_cursor_row(), c.cursor_row);
    EXPECT_EQ(console_cursor_column(), c.cursor_column);
    for (const cell_check& cell : c.cells) {
        console_cell got = console_cell_at(cell.row, cell.column);
        EXPECT_EQ(char(got.character), cell.character) << cell.row << "," << cell.column;
        EXPECT_EQ(int(got.attribute), cell.attribute) << cell.row << "," << cell.column;
    }
    EXPECT_EQ(console_bell_count(), c.bells);
}

INSTANTIATE_TEST_SUITE_P(console_model, console_script, testing::ValuesIn(script_cases),
                         [](const testing::TestParamInfo<script_case>& info) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(console_reset_for_test, starts_as_spaces_in_grey_with_the_given_mode)
{
    console_reset_for_test(7);
    EXPECT_EQ(console_get_mode(), 7);
    EXPECT_EQ(console_normal_attribute(), 0x07);
    EXPECT_EQ(console_get_attribute(), 0x07);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_NORMAL);
    int rows = 0, columns = 0;
    console_get_size(&rows, &columns);
    EXPECT_EQ(rows, 25);
    EXPECT_EQ(columns, 80);
    for (int r = 1; r <= 25; r++)
        for (int c = 1; c <= 80; c++) {
            // ASSERT rather than EXPECT, so a bad reset stops at the first wrong cell instead of
            // reporting up to 2000 of them.
            console_cell cell = console_cell_at(r, c);
            ASSERT_EQ(cell.character, ' ');
            ASSERT_EQ(cell.attribute, 0x07);
        }
    console_reset_for_test(1);
    console_get_size(&rows, &columns);
    EXPECT_EQ(columns, 40);
}

TEST(console_set_mode, makes_the_whole_screen_the_window)
{
    console_reset_for_test(3);
    console_window(5, 5, 10, 10);
    console_set_mode(2);
    // Left unset, so the checks below rely on console_get_window filling in all four.
    int left, top, right, bottom;
    console_get_window(&left, &top, &right, &bottom);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(top, 1);
    EXPECT_EQ(right, 80);
    EXPECT_EQ(bottom, 25);
    EXPECT_EQ(console_get_mode(), 2);
    console_set_mode(5);  // not a text mode
    EXPECT_EQ(console_get_mode(), 2);
}

// The first mode set takes the screen over even when the number equals the starting mode; a later
// return to that mode gives it back. From 7, the modes 2, 2, 7, 2 leave the flag at 1, 1, 0, 0:
// once given back, the screen is not taken again.
TEST(console_set_mode, takes_the_screen_over_first_and_gives_it_back_at_the_starting_mode)
{
    struct stage_case {
        const char* name;
        int starting_mode;
        std::vector<int> modes;
        // Runs parallel to modes, one expected flag after each call, so both lists need the same
        // length.
        std::vector<int> taken_after;
    };
    const stage_case cases[] = {
        {"colour_start_same_number", 3, {3, 3}, {1, 0}},
        {"mono_start", 7, {2, 2, 7, 2}, {1, 1, 0, 0}},
        {"forty_columns_start", 1, {3, 1}, {1, 0}},
    };
    for (const stage_case& c : cases) {
        console_reset_for_test(c.starting_mode);
        EXPECT_EQ(console_taken_over(), 0) << c.name;
        for (size_t i = 0; i < c.modes.size(); i++) {
            console_set_mode(c.modes[i]);
            EXPECT_EQ(console_taken_over(), c.taken_after[i]) << c.name << " step " << i;
        }
    }
}

TEST(console_set_cursor_shape, hides_and_shows_and_a_mode_change_restores_it)
{
    console_reset_for_test(7);
    console_set_cursor_shape(CONSOLE_CURSOR_HIDDEN);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_HIDDEN);
    // An unknown shape is ignored, and the hidden cursor stays.
    console_set_cursor_shape(42);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_HIDDEN);
    // Setting the mode already in force keeps the shape; only the change to 2 below brings the
    // normal cursor back.
    console_set_mode(7);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_HIDDEN);
    console_set_mode(2);
    EXPECT_EQ(console_get_cursor_shape(), CONSOLE_CURSOR_NORMAL);
}

TEST(console_printf, formats_through_the_same_rules)
{
    console_reset_for_test(3);
    console_window(1, 1, 12, 3);
    // The first line is 11 characters in a 12-column window, so it ends without wrapping. The
    // 17-character word then fills row 2 with 12 and leaves 5 for row 3.
    console_printf(" %-5s|%04d\r\n%s", "ab", 7, "wrapped-text-here");
    EXPECT_EQ(row_text(1), " ab   |0007");
    EXPECT_EQ(row_text(2), "wrapped-text");
    EXPECT_EQ(row_text(3), "-here");
}

// Character 0 tells a position off the screen from a blank cell, which holds a space.
TEST(console_cell_at, outside_the_screen_is_empty)
{
    console_reset_for_test(3);
    EXPECT_EQ(console_cell_at(0, 1).character, 0);
    EXPECT_EQ(console_cell_at(26, 1).character, 0);
    EXPECT_EQ(console_cell_at(1, 81).character, 0);
}

TEST(bios_video, answers_as_the_chosen_display)
{
    struct display_case {
        const char* name;
        video_display display;
        int combination_supported;
        int ega_present;
        int blink_toggles;
    };
    const display_case cases[] = {
        {"vga_colour", VIDEO_VGA_COLOUR, 1, 1, 1},
        {"ega_colour", VIDEO_EGA_COLOUR, 0, 1, 1},
        {"cga_colour", VIDEO_CGA_COLOUR, 0, 0, 0},
        {"monochrome", VIDEO_MONOCHROME, 0, 0, 0},
    };
    for (const display_case& c : cases) {
        video_choose_display(c.display);
        bios_registers r = {0x1A00, 0, 0, 0};
        bios_video(&r);
        // A supported request comes back with 0x1A in the low byte of ax; the other displays must
        // leave something else there.
        EXPECT_EQ((r.ax & 0xFF) == 0x1A, c.combination_supported == 1) << c.name;
        if (c.combination_supported) {
            EXPECT_EQ(r.bx & 0xFF, 0x08) << c.name;
        }
        r = {0x1200, 0x0010, 0, 0};
        bios_video(&r);
        // The request goes in with 0x10 in the low byte of bx, and finding it unchanged means that
        // no EGA answered.
        EXPECT_EQ((r.bx & 0xFF) != 0x10, c.ega_present == 1) << c.name;
        if (c.ega_present) {
            EXPECT_EQ(r.bx >> 8, 0) << c.name;
        }
        EXPECT_EQ(bios_video_blinking(), 1) << c.name;
        // With bx 0 this turns blinking off where the display can toggle it; elsewhere blinking
        // must stay on. The request with bx 1 afterwards turns it on again.
        r = {0x1003, 0, 0, 0};
        bios_video(&r);
        EXPECT_EQ(bios_video_blinking(), c.blink_toggles ? 0 : 1) << c.name;
        r = {0x1003, 1, 0, 0};
        bios_video(&r);
        EXPECT_EQ(bios_video_blinking(), 1) << c.name;
        EXPECT_EQ(video_starting_mode(), c.display == VIDEO_MONOCHROME ? 7 : 3) << c.name;
    }
}

}  // namespace
