// parse_command_line: switch spellings, the files, the first target and its formation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "output/report.h"
#include "platform/console/console.h"
#include "platform/dos/dos_clock.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/command_line.h"
#include "run/run_state.h"

namespace {

// The text of screen row (1-based), trailing blanks removed.
std::string screen_row(int row)
{
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; column++)
        text += char(console_cell_at(row, column).character);
    // On a blank row find_last_not_of gives npos; adding 1 wraps it to 0, so the result is an
    // empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string screen_text()
{
    std::string text;
    // Each row ends in a newline, so a blank screen is SCREEN_ROWS newlines, and a pattern with a
    // leading newline matches only at the start of a row after the first.
    for (int row = 1; row <= SCREEN_ROWS; row++)
        text += screen_row(row) + "\n";
    return text;
}

// Gives each parse a fresh run state and blank screen, with the temporary directory mounted as D:
// and D:\DOS current, so relative targets have a known base. The table tests call SetUp again for
// each row, so it must work repeatedly on the same directory.
class parse_command_line_test : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        console_reset_for_test(TEXT_MODE_MONO);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        run_state_reset();
        // The directories must exist before the change to D:\DOS below; create_directories accepts
        // ones that are already there from an earlier SetUp.
        std::filesystem::create_directories(dir / "dos/games");
        // Drives count from 0 for A:, so 3 is D:.
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(3), 0);
        ASSERT_EQ(dos_change_directory("D:\\DOS"), 0);
    }
    void TearDown() override
    {
        close_report_files();
        dos_run_exit_hooks();
    }
    int parse(std::vector<std::string> arguments)
    {
        std::vector<char*> argv = argv_of(arguments);
        return parse_command_line(int(argv.size()), argv.data());
    }
};

TEST_F(parse_command_line_test, table)
{
    // target: the formed target; "" for a failed command line; "invalid" for a target that
    // cannot be made absolute (the run reports it as an invalid directory); "any" not checked.
    struct row {
        const char* name;
        std::vector<std::string> arguments;  // after the program's path
        int result;
        std::string target;
        // Compared only where the target is a real path; the 0 in failed, "invalid" and "any" rows
        // is filler.
        int target_drive;
        // Checked in every row, even where the parse fails: switches_only returns -1 yet has batch
        // and delete set.
        int batch, delete_flag, mono, pause;
    };
    const std::string name_118(118, 'x'), name_119(119, 'x');
    const row rows[] = {
        {"dash_lower_b", {"-b", "D:\\"}, 0, "D:\\", 3, 1, 0, 0, 0},
        {"slash_upper_b", {"/B", "D:\\"}, 0, "D:\\", 3, 1, 0, 0, 0},
        {"whole_word_batch", {"/batch", "D:\\"}, 0, "D:\\", 3, 1, 0, 0, 0},
        {"every_flag", {"-d", "/Mono", "-PAUSE", "d:\\"}, 0, "D:\\", 3, 0, 1, 1, 1},
        {"unknown_letter_ignored", {"/X", "D:\\"}, 0, "D:\\", 3, 0, 0, 0, 0},
        {"lone_slash_and_dash_ignored", {"/", "-", "D:\\"}, 0, "D:\\", 3, 0, 0, 0, 0},
        {"games_is_switch_g", {"/GAMES"}, -1, "", 0, 0, 0, 0, 0},
        {"no_arguments", {}, -1, "", 0, 0, 0, 0, 0},
        {"switches_only", {"/B", "/D"}, -1, "", 0, 1, 1, 0, 0},
        {"second_path_ignored", {"D:\\DOS", "D:\\"}, 0, "D:\\DOS", 3, 0, 0, 0, 0},
        {"drive_alone_is_its_root", {"d:"}, 0, "D:\\", 3, 0, 0, 0, 0},
        {"unmounted_drive", {"A:", "/B"}, 0, "any", 0, 1, 0, 0, 0},
        {"dot_is_current_directory", {"."}, 0, "D:\\DOS", 3, 0, 0, 0, 0},
        {"relative_to_drive_directory", {"d:games"}, 0, "D:\\DOS\\GAMES", 3, 0, 0, 0, 0},
        {"separators_kept_as_typed", {"D:/dos/./games/"}, 0, "D:/DOS/GAMES", 3, 0, 0, 0, 0},
        {"dot_dot_to_parent", {"..\\dos\\.."}, 0, "D:\\", 3, 0, 0, 0, 0},
        {"dot_dot_above_root", {"D:\\.."}, 0, "invalid", 0, 0, 0, 0, 0},
        {"exactly_125_characters", {"D:\\dos\\" + name_118}, 0, "D:\\DOS\\" + std::string(118, 'X'), 3, 0, 0, 0, 0},
        {"longer_than_125_characters", {"D:\\dos\\" + name_119}, 0, "invalid", 0, 0, 0, 0, 0},
        {"125_characters_from_a_relative_name", {"d:" + name_118}, 0, "D:\\DOS\\" + std::string(118, 'X'), 3, 0, 0, 0, 0},
        {"high_bytes_not_upper_cased", {"D:\\\xe9t\xe9"}, 0, "D:\\\xe9T\xe9", 3, 0, 0, 0, 0},
        {"argument_of_2000_bytes", {std::string(2000, 'q')}, 0, "invalid", 0, 0, 0, 0, 0},
        {"empty_argument_is_the_target", {"", "D:\\", "/B"}, 0, "any", 0, 1, 0, 0, 0},
    };
    for (const row& r : rows) {
        // Each row needs its own reset, as flags and screen text from the row before would
        // otherwise still be there.
        SetUp();
        std::vector<std::string> arguments = {"C:\\VEXHOUND.EXE"};
        arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
        // Taken after SetUp, so that the difference counts only the bells of this parse.
        int bells = console_bell_count();
        EXPECT_EQ(parse(arguments), r.result) << r.name;
        EXPECT_EQ(run_state.batch, r.batch) << r.name;
        EXPECT_EQ(run_state.delete_infected, r.delete_flag) << r.name;
        EXPECT_EQ(run_state.mono, r.mono) << r.name;
        EXPECT_EQ(run_state.pause, r.pause) << r.name;
        if (r.result != 0) {
            EXPECT_EQ(console_bell_count(), bells + 1) << r.name;
            EXPECT_NE(screen_text().find("\n VEXHOUND <path> [{-|/}Mono | Pause | Ofname | "
                                         "Zfname | Delete | Batch]\n"),
                      std::string::npos)
                << r.name;
            continue;
        }
        EXPECT_EQ(console_bell_count(), bells) << r.name;
        // Trailing blanks are gone from the text, so one printed character is enough to break the
        // match.
        EXPECT_EQ(screen_text(), std::string(SCREEN_ROWS, '\n')) << r.name << ": nothing printed";
        // An invalid target is not a failed command line: the parse returned 0 without the bell or
        // usage text, and target_invalid marks it.
        if (r.target == "invalid") {
            EXPECT_EQ(run_state.target_invalid, 1) << r.name;
        } else if (r.target != "any") {
            EXPECT_EQ(run_state.target_invalid, 0) << r.name;
            EXPECT_EQ(std::string(run_state.target_path), r.target) << r.name;
            EXPECT_EQ(run_state.target_drive, r.target_drive) << r.name;
        }
    }
}

// A host path typed as the target is a switch, so the command line has no target; the line
// after the usage text says what to type instead. Nothing is added where no argument looks so.
TEST_F(parse_command_line_test, host_path_typed_as_target_gets_a_hint)
{
    std::filesystem::create_directories(dir / "Stuff");
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        std::string hint;  // the line after the usage text; "" for none
    } rows[] = {
        {"home_path", {"/home/ann/dos", "/B"},
         " /home/ann/dos is a switch here; to scan that directory, type C:/home/ann/dos"},
        {"first_of_two", {"/B", "/usr/a", "/var/b"},
         " /usr/a is a switch here; to scan that directory, type C:/usr/a"},
        {"existing_top_level_directory", {"/tmp"},
         " /tmp is a switch here; to scan that directory, type C:/tmp"},
        {"plain_switches", {"/B", "/D"}, ""},
        {"report_name_with_slashes", {"/O/no/such/dir/rep.txt"}, ""},
        {"unknown_word", {"/GAMES"}, ""},
    };
    for (const row& r : rows) {
        SetUp();
        std::vector<std::string> arguments = {"C:\\VEXHOUND.EXE"};
        arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
        EXPECT_EQ(parse(arguments), -1) << r.name;
        std::string text = screen_text();
        size_t usage = text.find(" VEXHOUND <path>");
        // Stops here if the usage line is missing: searching from npos would find nothing, the
        // added 1 would wrap to 0, and the whole screen would be taken for the text after it.
        ASSERT_NE(usage, std::string::npos) << r.name;
        std::string after = text.substr(text.find('\n', usage) + 1);
        // With no hint the next row is blank and yields "", so the empty entry checks that nothing
        // was added there.
        EXPECT_EQ(after.substr(0, after.find('\n')), r.hint) << r.name;
    }
}

TEST_F(parse_command_line_test, current_directory_too_long_to_make_target_absolute)
{
    // Nested so that the drive's current directory is the longest the platform allows (110).
    std::string host = dir.path, dos = "D:";
    // Each level adds a backslash and 8 letters, 9 characters: starting from the 2 of D:, 12
    // levels give 110.
    while (dos.size() + 9 <= size_t(DIRECTORY_PATH_CHARS)) {
        host += "/aaaaaaaa";
        dos += "\\AAAAAAAA";
    }
    std::filesystem::create_directories(host);
    ASSERT_EQ(dos_change_directory(dos.c_str()), 0) << dos;
    EXPECT_EQ(parse({"V", "abcdefghijklmnopq"}), 0);  // 110 + 1 + 17 > 125
    EXPECT_EQ(run_state.target_invalid, 1);
}

TEST_F(parse_command_line_test, failed_file_switches_show_message_and_stay_off)
{
    struct row {
        const char* name;
        const char* argument;
        const char* message;
    };
    const row rows[] = {
        {"empty_report_name", "/O", " Cannot create output file."},
        {"report_in_missing_directory", "-oD:\\NONE\\R.TXT", " Cannot create output file."},
        {"empty_zoo_name", "/z", " Cannot create zoo file."},
    };
    for (const row& r : rows) {
        SetUp();
        EXPECT_EQ(parse({"V", r.argument, "D:\\"}), 0) << r.name;
        EXPECT_EQ(report_files.report_on, 0) << r.name;
        EXPECT_EQ(report_files.zoo_on, 0) << r.name;
        // The message sits on the second row with the key prompt below it; only this top part of
        // the screen is compared.
        std::string expected = std::string("\n") + r.message + "\n Press a key to continue . . .\n";
        EXPECT_EQ(screen_text().substr(0, expected.size()), expected) << r.name;
    }
}

TEST_F(parse_command_line_test, file_names_keep_their_first_127_characters)
{
    // With D: in front the name has 142 characters; the first 127 are D: and 125 of the letters.
    std::string long_name = std::string(140, 'r');
    EXPECT_EQ(parse({"V", "/OD:" + long_name, "/ZD:zoo.txt", "D:"}), 0);
    EXPECT_EQ(report_files.report_on, 1);
    EXPECT_EQ(std::string(report_files.report_name), "D:" + std::string(125, 'r'));
    // A drive letter without a backslash means the drive's current directory, so the file lands in
    // dos.
    EXPECT_TRUE(std::filesystem::exists(dir / ("dos/" + std::string(125, 'r'))));
    EXPECT_EQ(report_files.zoo_on, 1);
    // Kept as typed, unlike the target, which is upper-cased.
    EXPECT_STREQ(report_files.zoo_name, "D:zoo.txt");
    EXPECT_TRUE(std::filesystem::exists(dir / "dos/zoo.txt"));
}

}  // namespace
