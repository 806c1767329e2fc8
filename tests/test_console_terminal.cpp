// The terminal renderer on a file instead of a terminal: what it sends for a change, colours,
// PC characters, and the give-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fixtures.h"
#include "platform/console/console.h"

namespace {

// Runs the terminal renderer on an ordinary file and checks the bytes it sends. Setup attaches the
// file, takes the screen over and flushes, so the first bytes are already there when a test
// starts. Each test then changes the console, flushes where needed and reads only the new bytes
// through sent(), which moves a shared offset forward.
class console_terminal : public testing::Test {
protected:
    temp_dir work;
    std::string path;
    int fd = -1;

    void SetUp() override
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        // A NO_COLOR inherited from the caller's environment could suppress the colours that the
        // tests look for.
        unsetenv("NO_COLOR");
        path = work / "terminal";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        console_reset_for_test(3);
        console_attach_terminal_for_test(fd, fd, "xterm-256color");
        // The reset already chose mode 3, but the first mode set is what takes the screen over and
        // starts the renderer.
        console_set_mode(3);
        if (!console_renderer_active())
            GTEST_SKIP() << "no terminfo entry for xterm-256color";
        console_flush();
    }
    void TearDown() override
    {
        // Comes before the close, so the console is done with the descriptor while it is still
        // open.
        console_reset_for_test(3);
        if (fd >= 0)
            close(fd);
    }
    // What the renderer sent since the last call.
    std::string sent()
    {
        // Reads by path, which leaves the write position of fd alone.
        std::string all = read_file(path);
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    size_t seen = 0;
};

TEST_F(console_terminal, takes_the_alternate_screen_and_sends_only_what_changed)
{
    EXPECT_NE(sent().find("\x1b[?1049h"), std::string::npos);
    console_move_cursor(10, 5);
    console_write("x");
    console_flush();
    std::string change = sent();
    EXPECT_NE(change.find('x'), std::string::npos);
    // A redrawn row would need at least 80 bytes for its characters alone.
    EXPECT_LT(change.size(), 80u) << "a one-cell change redrew a row or more: " << testing::PrintToString(change);
    console_flush();
    EXPECT_EQ(sent(), "") << "nothing changed, nothing sent";
}

TEST_F(console_terminal, maps_pc_colours_and_characters)
{
    // Drops the take-over bytes, so the searches below see only this change.
    sent();
    console_set_attribute(0x1E);  // yellow on blue: PC 1 is the terminal's 4
    console_write("\xC9\xCD");
    console_flush();
    std::string change = sent();
    EXPECT_NE(change.find("\xE2\x95\x94\xE2\x95\x90"), std::string::npos) << "box characters";
    // The PC and the terminal swap the red and blue bits: background 1 becomes 4, sent as 44, and
    // foreground 0xE is bright 6, which becomes bright 3, sent as 93.
    EXPECT_NE(change.find("44m"), std::string::npos) << "blue background";
    EXPECT_NE(change.find("93m"), std::string::npos) << "bright yellow foreground";
}

TEST_F(console_terminal, gives_back_the_normal_screen_and_cursor)
{
    console_set_cursor_shape(CONSOLE_CURSOR_HIDDEN);
    console_flush();
    EXPECT_NE(sent().find("\x1b[?25l"), std::string::npos);
    console_set_mode(3);  // the starting mode again
    EXPECT_EQ(console_renderer_active(), 0);
    std::string last = sent();
    EXPECT_NE(last.find("\x1b[?25h"), std::string::npos);
    EXPECT_NE(last.find("\x1b[?1049l"), std::string::npos);
    // After the give-back, text goes out without a flush, and each CR LF arrives as a single
    // newline.
    console_write("\r\n plain\r\n");
    EXPECT_EQ(sent(), "\n plain\n");
}

}  // namespace
