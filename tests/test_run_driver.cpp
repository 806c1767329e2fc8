// run_scan, print_summary and restore_at_exit in process: phases, exit status, summary on the
// screen, drives and directories put back, the clean-up's messages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "fixtures.h"
#include "output/report.h"
#include "output/screen.h"
#include "platform/console/console.h"
#include "platform/dos/dos_clock.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "platform/console/video_bios.h"
#include "run/run_driver.h"
#include "run/run_state.h"

namespace {

const dos_date fixed_date = {2026, 12, 22, 2};
// Five minutes past midnight, which the file headers below show as 12:05 am.
const dos_time fixed_time = {0, 5, 0};

// A COM head with a decryption-loop shape, the rest NOPs: MOV AX,1234h; XOR [SI+0100h],AX;
// INC SI; NOP; NOP; JNZ back to the MOV (11 bytes).
const bytes loop_head = {0xB8, 0x34, 0x12, 0x31, 0x84, 0x00, 0x01, 0x46, 0x90, 0x75, 0xF5};

std::string screen_row(int row)
{
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; column++)
        text += char(console_cell_at(row, column).character);
    // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Rows first..last of the screen, one line each.
std::string screen_rows(int first, int last)
{
    std::string text;
    for (int row = first; row <= last; row++)
        text += screen_row(row) + "\n";
    return text;
}

// Runs run_scan inside the test process, so screen, counters and drives can be inspected both
// before and after the exit hooks. SetUp and TearDown are also called by hand between the rows of
// some tests, so they must work when repeated on the same fixture object.
class run_scan_test : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        // Hooks still pending from an earlier test act on the screen and drives, so they run
        // before those are reset below.
        dos_run_exit_hooks();
        video_choose_display(VIDEO_MONOCHROME);
        console_reset_for_test(TEXT_MODE_MONO);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        dos_interrupts_reset();
        run_state_reset();
        dos_clock_fix(&fixed_date, &fixed_time);
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        // The hooks run first, while the state they put back is still that of the test.
        dos_run_exit_hooks();
        close_report_files();
        dos_clock_fix(nullptr, nullptr);
        dos_interrupts_reset();
    }
    int run(std::vector<std::string> arguments)
    {
        // Tests pass only what follows the program name. The return value comes back unmasked, so
        // a refused command line shows as -1 here and not as 255.
        arguments.insert(arguments.begin(), "VEXHOUND");
        std::vector<char*> argv = argv_of(arguments);
        return run_scan(int(argv.size()), argv.data());
    }
};

TEST_F(run_scan_test, exit_status_by_the_first_rule_that_holds)
{
    struct row {
        const char* name;
        std::vector<std::string> files;  // host names under the target
        std::vector<std::string> switches;
        int status;
        int infected, errors;
        bool infected_file_remains;
    };
    // The order of the checks is: errors give 255, then deleted finds give 2, then finds give 1,
    // else 0. In the last row nomz.exe holds only 90h bytes and counts as the error, while bad.com
    // is still found and deleted; the status is 255 all the same.
    const row rows[] = {
        {"nothing_found", {"clean.com"}, {"/B"}, 0, 0, 0, true},
        {"infected", {"bad.com", "clean.com"}, {"/B"}, 1, 1, 0, true},
        {"infected_and_deleted", {"bad.com", "clean.com"}, {"/B", "/D"}, 2, 1, 0, false},
        {"error_wins_over_infected", {"bad.com", "nomz.exe"}, {"/B", "/D"}, 255, 1, 1, false},
    };
    for (const row& r : rows) {
        // Each row needs zeroed counters and a fresh screen. The temporary directory is not
        // renewed by this, so the tree of the preceding row is removed separately.
        SetUp();
        std::filesystem::remove_all(dir / "t");
        for (const std::string& f : r.files)
            write_file(dir / ("t/" + f), f == "bad.com" ? bytes_at(2000, 0, loop_head) : bytes(2000, 0x90));
        std::vector<std::string> arguments = {"D:\\T"};
        arguments.insert(arguments.end(), r.switches.begin(), r.switches.end());
        // Masked to the eight bits that a process exit status keeps.
        EXPECT_EQ(run(arguments) & 0xFF, r.status) << r.name;
        EXPECT_EQ(run_state.infected, r.infected) << r.name;
        EXPECT_EQ(run_state.errors, r.errors) << r.name;
        // A file that ends in an error still counts as checked.
        EXPECT_EQ(run_state.com_count + run_state.exe_count, int32_t(r.files.size())) << r.name;
        // The first row never creates bad.com, so its file cannot exist even though the flag is
        // true; the infected count covers that case.
        EXPECT_EQ(std::filesystem::exists(dir / "t/bad.com"),
                  r.infected_file_remains && r.infected > 0)
            << r.name;
        TearDown();
    }
}

TEST_F(run_scan_test, summary_of_an_empty_tree_in_the_scan_window)
{
    std::filesystem::create_directories(dir / "empty");
    EXPECT_EQ(run({"D:\\EMPTY", "/B"}), 0);
    // The final " " sits on the window's first row (screen row 8), the summary below a blank row.
    EXPECT_EQ(screen_rows(8, 13), "\n\n Total files checked   = 0\n Total directories     = 1\n"
                                  " No viruses found.\n\n");
    EXPECT_EQ(screen_state.exit_hook_registered, 1);
}

TEST_F(run_scan_test, summary_with_infected_and_error_counts)
{
    // Counters are set by hand and no scan has drawn its window, so the summary starts at the top
    // of the screen. The total is 3 + 4 = 7, and "No viruses found." gives way to the infected
    // line.
    run_state.com_count = 3;
    run_state.exe_count = 4;
    run_state.directories = 2;
    run_state.infected = 5;
    run_state.errors = 1;
    print_summary();
    EXPECT_EQ(screen_rows(1, 6), "\n\n Total files checked   = 7\n Total directories     = 2\n"
                                 " Infected files        = 5\n Error count           = 1\n");
}

TEST_F(run_scan_test, summary_in_blue_keeps_the_background)
{
    screen_state.colour = 1;
    // Of B4h only the background bits stay: B4h & 70h is 30h, and the blue foreground 1 makes 31h.
    // The blink bit and the old foreground 4 are dropped.
    console_set_attribute(0xB4);
    print_summary();
    EXPECT_EQ(console_get_attribute(), 0x31);
    // Row 3, column 2 holds the first letter of "Total", behind two blank rows and one leading
    // space.
    EXPECT_EQ(console_cell_at(3, 2).attribute, 0x31);
}

TEST_F(run_scan_test, invalid_directory_still_shows_the_summary)
{
    struct row {
        const char* name;
        const char* target;
    };
    const row rows[] = {
        {"unmounted_drive", "A:"},
        {"missing_directory", "D:\\NONE"},
        {"a_file_not_a_directory", "D:\\FILE.COM"},
        {"above_the_root", "D:\\.."},
    };
    for (const row& r : rows) {
        SetUp();
        // Programs in the root and in a subdirectory are bait: if a refused target led to a scan
        // of the current directory instead, the file count would not stay 0.
        write_file(dir / "file.com", bytes(2000, 0x90));
        write_file(dir / "sub/x.com", bytes(2000, 0x90));
        int bells = console_bell_count();
        EXPECT_EQ(run({r.target, "/B", "/OD:\\REP.TXT"}), -1) << r.name;
        EXPECT_EQ(console_bell_count(), bells + 1) << r.name;
        EXPECT_EQ(screen_rows(8, 14), "\n Invalid directory given.\n\n\n Total files checked   = 0\n"
                                      " Total directories     = 0\n No viruses found.\n")
            << r.name;
        EXPECT_EQ(run_state.com_count, 0) << r.name;
        // The report is read after the hooks, as it would stand once the program has ended.
        dos_run_exit_hooks();
        EXPECT_EQ(read_file(dir / "REP.TXT"),
                  std::string("Report file created on: Tue, Dec 22, 2026, 12:05 am\r\n") +
                      "Command line used:  VEXHOUND  " + r.target + "  /B  /OD:\\REP.TXT \r\n\r\n" +
                      "\r\nTotal files checked   = 0\r\n\r\nTotal directories     = 0\r\n"
                      "\r\nNo viruses found.\r\n")
            << r.name;
    }
}

TEST_F(run_scan_test, target_that_cannot_be_made_absolute_is_not_entered_from_the_root)
{
    // Drive D's current directory is 110 characters long, so "D:" plus a 17-character name
    // cannot be made absolute; taken as typed it would name a directory at the root.
    std::string host = dir.path, dos = "D:";
    // Twelve levels of nine characters each, plus "D:", make the 110 characters. A backslash and
    // the 17-character name would bring the path to 128 before the terminator.
    for (int level = 0; level < 12; level++) {
        host += "/aaaaaaaa";
        dos += "\\AAAAAAAA";
    }
    std::filesystem::create_directories(host);
    // The directory does exist in the root, so a fallback to the name as typed would succeed, and
    // /D would then act on the wrong files. The directory count of 0 shows that it was not
    // entered.
    write_file(dir / "abcdefghijklmnopq/x.com", bytes(2000, 0x90));
    ASSERT_EQ(dos_change_directory(dos.c_str()), 0);
    EXPECT_EQ(run({"D:abcdefghijklmnopq", "/B", "/D"}), -1);
    EXPECT_EQ(run_state.directories, 0);
    EXPECT_EQ(screen_row(9), " Invalid directory given.");
}

TEST_F(run_scan_test, report_write_failing_in_the_summary_makes_status_255)
{
    std::filesystem::create_directories(dir / "empty");
    std::string kept = std::string("Report file created on: Tue, Dec 22, 2026, 12:05 am\r\n") +
                       "Command line used:  VEXHOUND  D:\\EMPTY  /B  /OD:\\REP.TXT \r\n\r\n";
    // A child with a file size limit stands in for a disk that fills up during the summary.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // The limit leaves room for the header, the command line and five bytes more, so the first
        // write to fail belongs to the summary.
        rlimit limit = {kept.size() + 5, kept.size() + 5};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status = run({"D:\\EMPTY", "/B", "/OD:\\REP.TXT"});
        bool shown = false;
        // The error arises while the summary is being written, yet the error line on the screen
        // must already include it, and so must the status.
        for (int row = 8; row < SCREEN_ROWS; row++)
            shown = shown || screen_row(row) == " Error count           = 1";
        _exit(status == 255 && run_state.errors == 1 && shown ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the start is compared, since a few bytes of the summary may have been written before
    // the limit was hit.
    EXPECT_EQ(read_file(dir / "REP.TXT").substr(0, kept.size()), kept);
}

TEST_F(run_scan_test, walk_lines_are_on_disk_when_the_walk_ends)
{
    for (const char* name : {"a.com", "b.com", "c.com"})
        write_file(dir / (std::string("t/") + name), bytes(2000, 0x90));
    std::string header = "Zoo file created on: Tue, Dec 22, 2026, 12:05 am\r\n\r\n";
    EXPECT_EQ(run({"D:\\T", "/B", "/ZD:\\ZOO.TXT"}), 0);
    // Read before the exit hooks run: the lines must already be on disk when run_scan returns, not
    // only after the clean-up.
    std::string zoo = read_file(dir / "ZOO.TXT");
    EXPECT_EQ(zoo.substr(0, header.size()), header);
    for (const char* path : {"D:\\T\\A.COM", "D:\\T\\B.COM", "D:\\T\\C.COM"}) {
        char line[96];
        std::snprintf(line, sizeof line, "%-64s  PASSED\r\n", path);
        EXPECT_NE(zoo.find(line), std::string::npos) << path;
    }

    // A child with a file size limit stands in for a disk that fills up during the walk.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // Ten bytes beyond the header are too few for the first 74-byte line, so the zoo file
        // fails during the walk.
        rlimit limit = {header.size() + 10, header.size() + 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status = run({"D:\\T", "/B", "/ZD:\\ZOO.TXT"});
        int messages = 0, shown = 0;
        for (int row = 1; row <= SCREEN_ROWS; row++) {
            // Each comparison adds 0 or 1, which counts matching rows. Three files are scanned,
            // but the message and the error may appear only once.
            messages += screen_row(row) == " Error writing zoo file.";
            shown += screen_row(row) == " Error count           = 1";
        }
        _exit(status == 255 && run_state.errors == 1 && messages == 1 && shown == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(run_scan_test, bad_command_line_arms_nothing)
{
    int bells = console_bell_count();
    // "/GAMES" is taken as a switch, so there is no target and the run stops before it sets up the
    // screen, break checking or the exit hook.
    EXPECT_EQ(run({"/B", "/GAMES"}), -1);
    EXPECT_EQ(console_bell_count(), bells + 1);
    EXPECT_EQ(screen_state.exit_hook_registered, 0);
    EXPECT_EQ(console_get_mode(), TEXT_MODE_MONO);
    EXPECT_EQ(dos_get_break_checking(), 0);
    // With no hook registered this changes nothing, so the usage text is still on the screen and
    // no closing message replaces it.
    dos_run_exit_hooks();
    EXPECT_EQ(screen_rows(1, 3), "\n VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]\n\n");
}

TEST_F(run_scan_test, final_key_wait_unless_batch)
{
    std::filesystem::create_directories(dir / "empty");
    // SetUp gives the keyboard no source of keys, so the wait has to end by itself for this test
    // to go on.
    EXPECT_EQ(run({"D:\\EMPTY"}), 0);
    EXPECT_EQ(screen_rows(13, 15), "\n Press a key to continue . . .\n\n");
}

TEST_F(run_scan_test, drives_and_directories_put_back_at_exit)
{
    temp_dir second;
    std::filesystem::create_directories(dir / "keep");
    std::filesystem::create_directories(second / "other");
    write_file(second / "scan/deep/x.com", bytes(2000, 0x90));
    ASSERT_EQ(dos_mount_drive(4, second.path.c_str()), 0);
    // The run starts on D: with a target on E:, and both drives stand in a directory other than
    // the root, so each of the three things to put back can be told from a default.
    ASSERT_EQ(dos_set_drive(3), 0);
    ASSERT_EQ(dos_change_directory("D:\\KEEP"), 0);
    ASSERT_EQ(dos_change_directory("E:\\OTHER"), 0);
    char c_before[128];
    // Drive C: takes no part in the scan; its directory is noted to show that the clean-up leaves
    // it alone.
    ASSERT_EQ(dos_get_current_directory(2, c_before, sizeof c_before), 0);

    EXPECT_EQ(run({"e:\\scan", "/B"}), 0);
    EXPECT_EQ(run_state.com_count, 1);
    // The scan leaves the target's drive current. Only the exit hooks switch back, so the checks
    // after them would fail if the saved values were lost.
    EXPECT_EQ(dos_get_drive(), 4);
    EXPECT_STREQ(run_state.starting_directory, "D:\\KEEP");
    EXPECT_STREQ(run_state.target_drive_directory, "E:\\OTHER");

    dos_run_exit_hooks();
    char current[128];
    EXPECT_EQ(dos_get_drive(), 3);
    ASSERT_EQ(dos_get_current_directory(3, current, sizeof current), 0);
    EXPECT_STREQ(current, "D:\\KEEP");
    ASSERT_EQ(dos_get_current_directory(4, current, sizeof current), 0);
    EXPECT_STREQ(current, "E:\\OTHER");
    ASSERT_EQ(dos_get_current_directory(2, current, sizeof current), 0);
    EXPECT_STREQ(current, c_before);
    EXPECT_EQ(console_get_mode(), TEXT_MODE_MONO);
    EXPECT_EQ(screen_rows(1, 3), "\n Thank you for using Vexhound.\n\n");
}

TEST_F(run_scan_test, clean_up_messages_after_a_user_stop)
{
    struct row {
        const char* name;
        int abort_flag, infected;
        const char* rows;
        int bells;
    };
    // Finds are mentioned, with a bell, only after a user stop; at a normal end the summary has
    // already given them, so three finds change nothing here.
    const row rows[] = {
        {"normal_end", 0, 3, "\n Thank you for using Vexhound.\n\n\n\n", 0},
        {"stopped", 1, 0, "\n Search terminated upon user request.\n\n Thank you for using Vexhound.\n\n", 0},
        {"stopped_with_finds", 1, 2,
         "\n Search terminated upon user request.\n Infected files found.\n\n Thank you for using Vexhound.\n", 1},
    };
    for (const row& r : rows) {
        SetUp();
        // No scan ran, so the video mode that the clean-up returns to must be filled in by hand.
        screen_state.starting_mode = TEXT_MODE_MONO;
        run_state.abort_flag = r.abort_flag;
        run_state.infected = r.infected;
        int bells = console_bell_count();
        restore_at_exit();
        EXPECT_EQ(screen_rows(1, 5), r.rows) << r.name;
        EXPECT_EQ(console_bell_count(), bells + r.bells) << r.name;
        // It runs once.
        restore_at_exit();
        EXPECT_EQ(screen_rows(1, 5), r.rows) << r.name;
    }
}

// Global because the handler takes no arguments and can report its calls in no other way.
int control_c_calls;
void count_control_c()
{
    control_c_calls += 1;
}

TEST_F(run_scan_test, clean_up_runs_to_its_end_through_a_control_c)
{
    control_c_calls = 0;
    dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
    dos_set_break_checking(1);
    // A Control-C is now pending with break checking on, so a DOS call could run the handler. An
    // interrupted clean-up would leave drives and screen half restored; the count must therefore
    // stay 0 and the closing message must appear.
    dos_mark_control_c();
    screen_state.starting_mode = TEXT_MODE_MONO;
    std::snprintf(run_state.starting_directory, sizeof run_state.starting_directory, "D:\\");
    run_state.starting_directory_saved = 1;  // so the clean-up makes a DOS call
    restore_at_exit();
    EXPECT_EQ(control_c_calls, 0);
    EXPECT_EQ(screen_row(2), " Thank you for using Vexhound.");
}

TEST_F(run_scan_test, clean_up_restores_only_what_was_saved)
{
    ASSERT_EQ(dos_set_drive(3), 0);
    ASSERT_EQ(dos_change_directory("D:\\"), 0);
    std::filesystem::create_directories(dir / "here");
    // The current directory is not the root, so an unwanted change of directory would be noticed.
    ASSERT_EQ(dos_change_directory("D:\\HERE"), 0);
    temp_dir a_drive;
    // Drive number 0 is A:. Mounting it makes a mistaken switch to a zeroed drive number possible,
    // so the check of the current drive means something.
    ASSERT_EQ(dos_mount_drive(0, a_drive.path.c_str()), 0);
    screen_state.starting_mode = TEXT_MODE_MONO;
    restore_at_exit();  // nothing was saved: zeros must not become drive A: or a directory
    EXPECT_EQ(dos_get_drive(), 3);
    char current[128];
    ASSERT_EQ(dos_get_current_directory(3, current, sizeof current), 0);
    EXPECT_STREQ(current, "D:\\HERE");
}

}  // namespace
