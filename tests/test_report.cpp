// The date stamp and the report and zoo files, byte for byte as stored (CR LF line ends).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <string>

#include "fixtures.h"
#include "output/report.h"
#include "platform/console/console.h"
#include "platform/dos/dos_clock.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/command_line.h"
#include "run/run_driver.h"
#include "run/run_state.h"

namespace {

// The fourth value is the weekday, counted from Sunday as 0, so 2 stands for the "Tue" in the
// stamp.
const dos_date fixed_date = {2026, 12, 22, 2};  // Tue, Dec 22, 2026
const dos_time fixed_time = {14, 52, 7};
// What the two constants above must yield: hour 14 becomes 2 pm, and the 7 seconds leave no trace.
const char fixed_stamp[] = "Tue, Dec 22, 2026, 2:52 pm";

// Drive D: is the temporary directory, so a file the code opens as D:\REP.TXT is read back here as
// dir / "REP.TXT". No scan runs in these tests: parse opens the files, and the test then calls the
// line and summary functions itself with counters it sets by hand.
class report_test : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        console_reset_for_test(TEXT_MODE_MONO);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        run_state_reset();
        // The clock has to be fixed before a test calls parse, because the opening line of both
        // files carries the time at which the switch was handled.
        dos_clock_fix(&fixed_date, &fixed_time);
        // Drive numbers count from 0 for A:, so 3 is D:.
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        // The files are closed here, while dir still exists; as a member of the fixture it is
        // destroyed only after TearDown.
        close_report_files();
        dos_run_exit_hooks();
        dos_clock_fix(nullptr, nullptr);
    }
    int parse(std::vector<std::string> arguments)
    {
        // The arguments are taken by value, so the strings behind argv are the test's own copy and
        // stay alive for the whole call. The first one is the program name, as in main.
        std::vector<char*> argv = argv_of(arguments);
        return parse_command_line(int(argv.size()), argv.data());
    }
};

TEST(make_date_stamp, twelve_hour_clock)
{
    struct row {
        const char* name;
        dos_date date;
        dos_time time;
        const char* stamp;
    };
    // The rows cover the edges of the twelve-hour clock: hour 0 is 12 am, hour 12 is 12 pm and
    // hour 13 is 1 pm. Day and hour have no leading zero, minutes have two digits, and the year is
    // filled to four, so 987 gives 0987.
    const row rows[] = {
        {"just_after_midnight", {2026, 1, 4, 0}, {0, 5, 59}, "Sun, Jan 4, 2026, 12:05 am"},
        {"morning_without_leading_zero", {1992, 11, 15, 0}, {9, 7, 0}, "Sun, Nov 15, 1992, 9:07 am"},
        {"noon_is_pm", {2026, 6, 30, 2}, {12, 30, 0}, "Tue, Jun 30, 2026, 12:30 pm"},
        {"last_minute_of_the_day", {2026, 12, 31, 4}, {23, 59, 59}, "Thu, Dec 31, 2026, 11:59 pm"},
        {"longest_stamp", {2026, 9, 30, 3}, {10, 10, 0}, "Wed, Sep 30, 2026, 10:10 am"},
        {"four_digit_year", {987, 3, 9, 6}, {13, 0, 0}, "Sat, Mar 9, 0987, 1:00 pm"},
    };
    for (const row& r : rows) {
        dos_clock_fix(&r.date, &r.time);
        // The longest row, "Wed, Sep 30, 2026, 10:10 am", has 27 characters, so the buffer needs
        // at least 28 bytes with the terminator.
        char stamp[DATE_STAMP_BYTES];
        EXPECT_EQ(make_date_stamp(stamp), 0) << r.name;
        EXPECT_STREQ(stamp, r.stamp) << r.name;
    }
    // This test has no fixture to release the clock, and the clock was last given pointers into
    // the local rows.
    dos_clock_fix(nullptr, nullptr);
}

TEST_F(report_test, report_without_finds_has_header_record_and_summary)
{
    ASSERT_EQ(parse({"VEXHOUND.EXE", "D:\\", "/OD:\\REP.TXT"}), 0);
    run_state.directories = 1;
    print_summary();
    close_report_files();
    // Each argument is written with a space on both sides, which gives two spaces between
    // arguments and one before the line end.
    EXPECT_EQ(read_file(dir / "REP.TXT"),
              std::string("Report file created on: ") + fixed_stamp + "\r\n" +
                  "Command line used:  VEXHOUND.EXE  D:\\  /OD:\\REP.TXT \r\n\r\n"
                  "\r\nTotal files checked   = 0\r\n"
                  "\r\nTotal directories     = 1\r\n"
                  "\r\nNo viruses found.\r\n");
}

TEST_F(report_test, infected_and_error_lines_follow_without_blank_lines)
{
    ASSERT_EQ(parse({"V", "D:\\", "-oD:\\rep.txt"}), 0);
    report_file_line("D:\\GAMES\\PLAY.COM", "Pogue");
    report_file_line("D:\\X.EXE", "MtE ");
    // 70000 does not fit in 16 bits and 40000 does not fit in a signed 16-bit number, so a
    // narrower counter or format would show up in the totals. The file total is the sum of both
    // counts, 70003.
    run_state.com_count = 70000;
    run_state.exe_count = 3;
    run_state.directories = 40000;
    run_state.infected = 2;
    run_state.errors = 1;
    print_summary();
    close_report_files();
    // Paths are filled to 64 columns, and two more spaces precede the name. D:\GAMES\PLAY.COM has
    // 17 characters and D:\X.EXE has 8. The trailing space of "MtE " must survive in front of the
    // CR LF.
    std::string pad_games(64 - 17, ' '), pad_x(64 - 8, ' ');
    EXPECT_EQ(read_file(dir / "rep.txt"),
              std::string("Report file created on: ") + fixed_stamp + "\r\n" +
                  "Command line used:  V  D:\\  -oD:\\rep.txt \r\n\r\n"
                  "D:\\GAMES\\PLAY.COM" + pad_games + "  Pogue\r\n" +
                  "D:\\X.EXE" + pad_x + "  MtE \r\n" +
                  "\r\nTotal files checked   = 70003\r\n"
                  "\r\nTotal directories     = 40000\r\n"
                  "Infected files        = 2\r\n"
                  "Error count           = 1\r\n");
}

// Bytes a terminal acts on reach neither file as they are: showing a report must not retitle or
// reprogram the terminal. UTF-8 text and CP437 bytes outside the C1 range stay as they are.
TEST_F(report_test, control_bytes_from_outside_are_written_visibly)
{
    struct row {
        const char* name;
        std::string typed;
        // A control byte becomes ^ and the byte with bit 6 flipped: 1Bh gives ^[, 07h gives ^G,
        // 7Fh gives ^?. A C1 byte gets M- in front, so 9Bh gives M-^[. The pair C2 9B is one C1
        // character and gives a single M-^[, while 9Bh inside D0 9B belongs to a letter and stays.
        std::string written;
    } rows[] = {
        {"escape_and_bell", "x\x1b]0;owned\x07y", "x^[]0;owned^Gy"},
        {"delete_and_nul_free_c0", "a\x7f\x01\x1f", "a^?^A^_"},
        {"raw_c1_csi", "\x9b" "31m", "M-^[31m"},
        {"c1_csi_in_utf8", "\xc2\x9b" "2J", "M-^[2J"},
        {"utf8_kept", "caf\xc3\xa9 \xd0\x9b", "caf\xc3\xa9 \xd0\x9b"},
        {"latin1_letter_kept", "caf\xe9", "caf\xe9"},
        {"truncated_sequence_c1_byte", "\xe2\x9b", "\xe2M-^["},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one fixture and the same two file names, so the files and state of the
        // preceding row must be gone before parse opens them again.
        close_report_files();
        run_state_reset();
        ASSERT_EQ(parse({"V", "D:\\", "/OD:\\REP.TXT", "/ZD:\\ZOO.TXT", r.typed}), 0);
        std::string path = "D:\\" + r.typed;
        report_file_line(path.c_str(), "Pogue");
        zoo_file_line(path.c_str(), "PASSED");
        close_report_files();
        std::string shown = "D:\\" + r.written;
        std::string pad(64 - shown.size() > 64 ? 0 : 64 - shown.size(), ' ');
        std::string report = read_file(dir / "REP.TXT");
        EXPECT_NE(report.find("Command line used:  V  D:\\  /OD:\\REP.TXT  /ZD:\\ZOO.TXT  " +
                              r.written + " \r\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(shown + pad + "  Pogue\r\n"), std::string::npos) << report;
        EXPECT_NE(read_file(dir / "ZOO.TXT").find(shown + pad + "  PASSED\r\n"),
                  std::string::npos);
    }
}

TEST_F(report_test, zoo_file_has_header_blank_line_and_tags)
{
    ASSERT_EQ(parse({"V", "/ZD:\\ZOO.TXT", "D:\\"}), 0);
    // With 73 characters this path is over the 64 columns: it must be written whole, followed by
    // just the two separating spaces.
    std::string long_path = "D:\\" + std::string(70, 'A');
    zoo_file_line("D:\\OK.COM", "PASSED");
    zoo_file_line(long_path.c_str(), "ERROR");
    report_file_line("D:\\OK.COM", "Pogue");  // no report: nothing written anywhere
    // The summary belongs to the report alone; the zoo file must end with its last tagged line.
    print_summary();
    close_report_files();
    EXPECT_EQ(read_file(dir / "ZOO.TXT"),
              std::string("Zoo file created on: ") + fixed_stamp + "\r\n\r\n" +
                  "D:\\OK.COM" + std::string(64 - 9, ' ') + "  PASSED\r\n" + long_path +
                  "  ERROR\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "OK.COM"));
}

TEST_F(report_test, second_report_switch_takes_over_and_failure_keeps_it)
{
    // A switch that opens its file writes the header at once, so ONE.TXT keeps a header although
    // TWO.TXT replaces it. The third name cannot be opened, which neither fails the parse nor
    // turns the report off. The command line is written after the switches are handled, so it
    // reaches TWO.TXT only.
    ASSERT_EQ(parse({"V", "/OD:\\ONE.TXT", "/OD:\\TWO.TXT", "/OD:\\NO\\SUCH\\DIR.TXT", "D:\\"}), 0);
    EXPECT_EQ(report_files.report_on, 1);
    EXPECT_STREQ(report_files.report_name, "D:\\TWO.TXT");
    report_file_line("D:\\A.COM", "Groove");
    close_report_files();
    std::string header = std::string("Report file created on: ") + fixed_stamp + "\r\n";
    EXPECT_EQ(read_file(dir / "ONE.TXT"), header);
    EXPECT_EQ(read_file(dir / "TWO.TXT"),
              header +
                  "Command line used:  V  /OD:\\ONE.TXT  /OD:\\TWO.TXT  /OD:\\NO\\SUCH\\DIR.TXT "
                  " D:\\ \r\n\r\n" +
                  "D:\\A.COM" + std::string(64 - 8, ' ') + "  Groove\r\n");
}

TEST_F(report_test, missing_target_leaves_headers_alone)
{
    // "/GAMES" starts with a switch character and does not count as a target, so parse returns -1.
    // The files were already opened by then, but the command line is not added to the report.
    ASSERT_EQ(parse({"V", "/OD:\\REP.TXT", "/ZD:\\ZOO.TXT", "/GAMES"}), -1);
    close_report_files();
    EXPECT_EQ(read_file(dir / "REP.TXT"), std::string("Report file created on: ") + fixed_stamp + "\r\n");
    EXPECT_EQ(read_file(dir / "ZOO.TXT"), std::string("Zoo file created on: ") + fixed_stamp + "\r\n\r\n");
}

TEST_F(report_test, failed_writes_show_one_message_and_count_one_error)
{
    // A child with a file size limit stands in for a full disk.
    pid_t pid = fork();
    if (pid == 0) {
        // By default this signal kills the process at the size limit; ignored, it lets the write
        // fail with an error that the code can handle.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {300, 300};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child without running the test framework or the fixture's clean-up a
        // second time. Status 2 tells a failed parse from a failed check, which gives 1.
        if (parse({"V", "/OD:\\REP.TXT", "/ZD:\\ZOO.TXT", "D:\\"}) != 0)
            _exit(2);
        // Ten lines come to 730 bytes for the report and 740 for the zoo file, so both run well
        // past the 300 allowed.
        for (int i = 0; i < 10; i++) {
            report_file_line("D:\\A.COM", "Pogue");
            zoo_file_line("D:\\B.COM", "PASSED");
        }
        print_summary();
        std::string screen;
        for (int row = 1; row <= SCREEN_ROWS; row++)
            for (int column = 1; column <= SCREEN_COLUMNS; column++)
                screen += char(console_cell_at(row, column).character);
        auto count = [&](const std::string& text) {
            int found = 0;
            for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
                found++;
            return found;
        };
        // Many writes fail, but each file may add only one error and one message, hence a count of
        // 2.
        bool ok = run_state.errors == 2 && count(" Error writing report file.") == 1 &&
                  count(" Error writing zoo file.") == 1 && count(" Error count           = 2") == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(read_file(dir / "REP.TXT").size(), 300u);
}

TEST_F(report_test, lines_go_nowhere_while_the_files_are_off)
{
    report_file_line("D:\\A.COM", "Pogue");
    zoo_file_line("D:\\A.COM", "PASSED");
    // The null argument vector shows that the report's on/off state is checked before the
    // arguments are read.
    report_command_line(1, nullptr);
    EXPECT_EQ(run_state.errors, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace
