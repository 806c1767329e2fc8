// The transcript: with standard output not a terminal, the rows that leave the scan window are
// written once each, in order, and nothing else: no fixed rows, no overwritten lines, no escape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "platform/console.h"

namespace {

// In-process: the transcript of a few console calls, written to a file.
struct transcript_case {
    const char* name;
    void (*calls)();
    const char* expected;
};

const transcript_case transcript_cases[] = {
    {"scrolled_off_the_top",
     [] {
         console_set_mode(2);
         console_window(1, 1, 80, 2);
         console_write("one\r\ntwo\r\nthree");
     },
     "one\n"},
    {"present_at_a_clear_top_to_bottom",
     [] {
         console_set_mode(2);
         console_window(1, 10, 80, 12);
         console_write("a  \r\n\r\nc");
         console_clear_window();
         console_write("after");
     },
     "a\nc\n"},
    {"overwritten_in_place_never",
     [] {
         console_set_mode(2);
         console_window(1, 1, 80, 3);
         console_write("first file");
         console_move_cursor(1, 1);
         console_write("second");
         console_clear_to_end_of_row();
         console_clear_window();
     },
     "second\n"},
    {"rows_outside_a_new_window_are_dropped",
     [] {
         console_set_mode(2);
         console_window(1, 1, 80, 1);
         console_write("fixed");
         console_window(1, 2, 80, 5);
         console_write("kept");
         console_set_mode(7);
     },
     "kept\n"},
    {"clearing_mode_set_and_give_back_lose_nothing",
     [] {
         console_set_mode(2);
         console_write("row one\r\n\n row three");
         console_set_mode(3);
         console_write("row after mode");
         console_set_mode(7);
         console_write("\r\n plain again\r\n");
     },
     "row one\n row three\nrow after mode\n\n plain again\n"},
    {"same_mode_give_back_writes_what_is_left",
     [] {
         console_set_mode(7);
         console_write("kept on screen");
         console_set_mode(7);
         console_clear_window();
     },
     "kept on screen\n"},
    {"plain_before_take_over_cr_lf_as_newline",
     [] {
         console_write("\r\n usage\r\nline\n");
         console_set_mode(2);
     },
     "\n usage\nline\n"},
};

class console_transcript_case : public testing::TestWithParam<transcript_case> {};

TEST_P(console_transcript_case, writes_the_rows_that_leave)
{
    temp_dir work;
    std::string path = work / "out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    console_reset_for_test(7);
    console_attach_transcript_for_test(fd);
    GetParam().calls();
    console_reset_for_test(7);
    close(fd);
    EXPECT_EQ(read_file(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(console_transcript, console_transcript_case,
                         testing::ValuesIn(transcript_cases),
                         [](const testing::TestParamInfo<transcript_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(console_transcript, many_wide_rows_come_out_whole_and_in_order)
{
    // Far more than the lines held back at once, each a full row of three-byte characters.
    temp_dir work;
    std::string path = work / "out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    console_reset_for_test(7);
    console_attach_transcript_for_test(fd);
    console_set_mode(2);
    std::string expected;
    for (int i = 0; i < 2000; i++) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        std::string row = number + std::string(75, '\xDB');
        console_write((row + "\r\n").c_str());
        expected += number;
        for (int c = 0; c < 75; c++)
            expected += "\xE2\x96\x88";
        expected += "\n";
    }
    console_set_mode(7);
    console_write("plain\r\n");
    expected += "plain\n";
    console_reset_for_test(7);
    close(fd);
    EXPECT_EQ(read_file(path), expected);
}

TEST(console_transcript, unknown_terminal_type_falls_back_to_the_transcript)
{
    temp_dir work;
    std::string path = work / "out";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    console_reset_for_test(7);
    console_attach_terminal_for_test(fd, fd, "no-such-terminal-type");
    console_set_mode(2);
    EXPECT_EQ(console_renderer_active(), 0);
    console_write("line\r\n");
    console_set_mode(7);
    console_reset_for_test(7);
    close(fd);
    EXPECT_EQ(read_file(path), "line\n");
}

std::string infected_line(const std::string& path, const char* name)
{
    char line[128];
    snprintf(line, sizeof line, " %-20s   %s", path.c_str(), name);
    return line;
}

// What prog_console_transcript leaves on its standard output.
std::string expected_run_transcript()
{
    std::string expected = "Before take-over\n";
    expected += infected_line("C:\\B.COM", "Pogue") + "\n";
    for (int i = 1; i <= 20; i++) {
        char path[16];
        snprintf(path, sizeof path, "C:\\F%02d.COM", i);
        expected += infected_line(path, "Pogue") + "\n";
    }
    expected += " Press a key to continue . . .\n";
    // ESC and CDh are PC glyphs: a left arrow and a double horizontal line, each one cell.
    std::string glyphs = infected_line("C:\\H\x1b\xCD.COM", "MtE");
    glyphs.replace(glyphs.find("\x1b\xCD"), 2, "\xE2\x86\x90\xE2\x95\x90");
    expected += glyphs + "\n";
    expected += " Total files checked   = 25\n";
    expected += " Total directories     = 1\n";
    expected += " Infected files        = 22\n";
    expected += " Press a key to continue . . .\n";
    expected += "\n Thank you for using Vexhound.\n";
    return expected;
}

const std::string transcript_program = std::string(VEXHOUND_BUILD_DIR) + "/tests/prog_console_transcript";

TEST(console_transcript, holds_what_left_the_scan_window_once_and_in_order)
{
    temp_dir work;
    program_result run = run_program({transcript_program}, work.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_run_transcript());
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find("Title row"), std::string::npos);
    EXPECT_EQ(run.out.find("C.COM"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(console_transcript, key_wait_shows_its_prompt_on_a_terminal_stderr)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master))
        GTEST_SKIP() << "no pseudo-terminal available";
    std::string slave_name = ptsname(master);
    temp_dir work;
    std::string out_path = work / "out";
    pid_t child = fork();
    if (child == 0) {
        int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(slave, 0);
        dup2(slave, 2);
        dup2(out, 1);
        execl(transcript_program.c_str(), transcript_program.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Answer each prompt with a key once it has appeared on the terminal.
    std::string seen;
    const std::string prompt = " Press a key to continue . . .\r\n";
    for (int prompts = 1; prompts <= 2; prompts++) {
        while (seen.size() < prompt.size() * size_t(prompts)) {
            char bytes[256];
            ssize_t got = read(master, bytes, sizeof bytes);
            if (got <= 0)
                break;
            seen.append(bytes, size_t(got));
        }
        ASSERT_EQ(write(master, "x", 1), 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_EQ(seen, prompt + prompt);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out_path), expected_run_transcript());
}

TEST(console_transcript, a_closed_output_ends_the_run_as_ctrl_c)
{
    temp_dir work;
    // Standard output is a pipe whose reader is gone: every write fails with EPIPE, which is
    // not a signal that kills, but a Ctrl-C: the key wait after the first write-out calls the
    // default 23h handler, which ends the process with 255.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        std::string prog = std::string(VEXHOUND_BUILD_DIR) + "/tests/prog_console_transcript";
        execl(prog.c_str(), prog.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace
