// The transcript: with standard output not a terminal, the rows that leave the scan window are
// written once each, in order, and nothing else: no fixed rows, no overwritten lines, no escape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures.h"

namespace {

std::string infected_line(const std::string& path, const char* name)
{
    char line[128];
    snprintf(line, sizeof line, " %-20s   %s", path.c_str(), name);
    return line;
}

TEST(console_transcript, holds_what_left_the_scan_window_once_and_in_order)
{
    temp_dir work;
    program_result run =
        run_program({std::string(VEXHOUND_BUILD_DIR) + "/tests/prog_console_transcript"}, work.path);
    ASSERT_EQ(run.status, 0) << run.err;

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
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find("Title row"), std::string::npos);
    EXPECT_EQ(run.out.find("C.COM"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(console_transcript, a_closed_output_ends_only_the_output)
{
    temp_dir work;
    // Standard output is a pipe whose reader is gone: every write fails with EPIPE.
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
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
