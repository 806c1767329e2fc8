// The keyboard: keys from a pipe, a terminal and signal handlers, the 15-key buffer, and key
// waits that end at the end of input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/console_input.h"
#include "platform/console/keyboard.h"

namespace {

// Feeds keys to the keyboard layer from a pipe, a pseudo-terminal or direct pushes and checks the
// 16-bit words that come back, scan code in the high byte and character in the low byte. Each test
// first names its input with keyboard_reset_for_test, a descriptor or -1 for none, then reads
// through the BIOS or DOS style calls. The keyboard state is shared by the whole process, so the
// fixture resets it around each test. The two helper structs own their descriptors and close them
// when the test body ends, which is before TearDown runs.
struct pipe_pair {
    int read_end = -1, write_end = -1;
    pipe_pair()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~pipe_pair()
    {
        close_write();
        if (read_end >= 0)
            close(read_end);
    }
    void put(const std::string& bytes) const
    {
        ASSERT_EQ(write(write_end, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Setting -1 afterwards lets a test close early and the destructor call this again without
    // closing the same number twice.
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

class keyboard_test : public testing::Test {
protected:
    void SetUp() override { console_reset_for_test(3); }
    // The test's descriptors are already closed here, so the keyboard must not keep one of them
    // for the next test.
    void TearDown() override { keyboard_reset_for_test(-1); }
};

TEST_F(keyboard_test, pipe_bytes_are_one_key_each_then_the_end_returns_at_once)
{
    pipe_pair input;
    keyboard_reset_for_test(input.read_end);
    input.put("a\r\003");
    // Only with the write end closed can a read see the end of input; with it open the fourth read
    // below would wait.
    input.close_write();
    // 'a' is 0x61 with scan code 0x1E, so 0x1E61; byte 3 comes as 0x2E03, Ctrl-C. The two zeros
    // are reads past the end.
    const uint16_t expected[] = {0x1E61, 0x1C0D, 0x2E03, 0x0000, 0x0000};
    for (uint16_t key : expected)
        EXPECT_EQ(bios_read_key(), key);
    EXPECT_EQ(bios_key_waiting(), 0);
}

TEST_F(keyboard_test, no_input_at_all_never_waits)
{
    keyboard_reset_for_test(-1);
    EXPECT_EQ(bios_key_waiting(), 0);
    EXPECT_EQ(bios_read_key(), 0);
    EXPECT_EQ(dos_direct_console_input(), 0);
}

TEST_F(keyboard_test, buffer_holds_fifteen_keys)
{
    keyboard_reset_for_test(-1);
    // Twenty pushes into room for fifteen: the loop below must get the first fifteen in order, so
    // a full buffer drops the new keys and not the old ones.
    for (int i = 0; i < 20; i++)
        keyboard_push_key(uint16_t(0x1E00 + 'a' + i));
    int keys = 0;
    while (bios_key_waiting()) {
        EXPECT_EQ(bios_read_key(), 0x1E00 + 'a' + keys);
        keys++;
    }
    EXPECT_EQ(keys, 15);
}

TEST_F(keyboard_test, draining_endless_input_ends)
{
    pipe_pair input;
    keyboard_reset_for_test(input.read_end);
    input.put(std::string(4096, 'y'));  // the write end stays open, as with `yes |`
    int keys = 0;
    while (bios_key_waiting() && keys < 10000) {
        bios_read_key();
        keys++;
    }
    // The drain has to stop after one bufferful at most, although thousands of bytes are still in
    // the pipe.
    EXPECT_GT(keys, 0);
    EXPECT_LE(keys, 15);
    // The next key wait reads on from the same input.
    EXPECT_EQ(bios_read_key() & 0xFF, 'y');
}

TEST_F(keyboard_test, key_waiting_reports_typed_keys_without_reading_them)
{
    pipe_pair input;
    keyboard_reset_for_test(input.read_end);
    EXPECT_EQ(bios_key_waiting(), 0);
    input.put("q");
    EXPECT_EQ(bios_key_waiting(), 1);
    EXPECT_EQ(bios_key_waiting(), 1);
    EXPECT_EQ(bios_read_key(), 0x1071);
}

TEST_F(keyboard_test, extended_key_comes_as_zero_then_its_scan_code)
{
    keyboard_reset_for_test(-1);
    // 0x4800 has no character, so it takes two calls, 0 and then 0x48. 0x0000 takes one call, or
    // the 13 of the last key would come a call late.
    keyboard_push_key(0x4800);
    keyboard_push_key(0x0000);
    keyboard_push_key(0x1C0D);
    EXPECT_EQ(dos_direct_console_input(), 0);
    EXPECT_EQ(dos_direct_console_input(), 0x48);
    EXPECT_EQ(dos_direct_console_input(), 0);  // the null key: a lone zero
    EXPECT_EQ(dos_direct_console_input(), 13);
}

void push_null_key(int) { keyboard_push_key(0x0000); }

TEST_F(keyboard_test, null_key_from_a_signal_handler_ends_a_wait)
{
    pipe_pair input;  // open and empty: a wait would block for ever
    keyboard_reset_for_test(input.read_end);
    // Zeroed flags leave out SA_RESTART, so a system call that blocks in the wait can be
    // interrupted instead of resumed.
    struct sigaction action = {}, old = {};
    action.sa_handler = push_null_key;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    // The signal is aimed at this thread, as one sent to the process could be handled on another.
    // It may land before or during the wait, and both must give 0.
    pthread_t waiter = pthread_self();
    std::thread signaller([waiter] { pthread_kill(waiter, SIGUSR1); });
    EXPECT_EQ(dos_direct_console_input(), 0);
    // The join comes before the old action is restored, because SIGUSR1 under its default action
    // would end the process.
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
}

// A pseudo-terminal whose slave side is the keyboard's input.
struct pseudo_terminal {
    int master = -1, slave = -1;
    // A failure at any step leaves slave at -1, which the tests take as the sign to skip; the
    // destructor still closes a master that was opened.
    pseudo_terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        const char* name = ptsname(master);
        if (name)
            slave = open(name, O_RDWR | O_NOCTTY);
    }
    ~pseudo_terminal()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

TEST_F(keyboard_test, terminal_is_raw_and_escape_sequences_are_one_key)
{
    pseudo_terminal tty;
    if (tty.slave < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    struct termios before;
    ASSERT_EQ(tcgetattr(tty.slave, &before), 0);
    keyboard_reset_for_test(tty.slave);
    EXPECT_EQ(keyboard_input_is_terminal(), 1);
    keyboard_terminal_acquire();
    struct termios raw;
    ASSERT_EQ(tcgetattr(tty.slave, &raw), 0);
    // Keys must arrive without a newline and without echo, while signal keys stay on as long as no
    // wait is running.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u);

    const std::string typed = "\x1b[A\x1bOP\x1b[5~x\x7f\r";
    ASSERT_EQ(write(tty.master, typed.data(), typed.size()), ssize_t(typed.size()));
    // Up arrow, F1 and Page Up are three or four bytes each but one key. DEL (0x7F) comes as
    // backspace, 0x0E08.
    const uint16_t expected[] = {0x4800, 0x3B00, 0x4900, 0x2D78, 0x0E08, 0x1C0D};
    for (uint16_t key : expected)
        EXPECT_EQ(bios_read_key(), key);

    keyboard_terminal_release();
    struct termios after;
    ASSERT_EQ(tcgetattr(tty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(keyboard_test, control_c_is_an_ordinary_key_during_a_wait)
{
    pseudo_terminal tty;
    if (tty.slave < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    keyboard_reset_for_test(tty.slave);
    keyboard_terminal_acquire();
    int slave = tty.slave, master = tty.master;
    // Type Ctrl-C once the wait has switched signal keys off.
    std::thread typist([slave, master] {
        const char* key = "n";  // never seen the wait start: fail instead of hanging
        for (int tries = 0; tries < 1000000; tries++) {
            struct termios now;
            // While ISIG is on, the terminal takes byte 3 as its interrupt character and does not
            // pass it to the reader, so typing it too early would leave the wait without a key.
            if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ISIG)) {
                key = "\003";
                break;
            }
            sched_yield();
        }
        ssize_t ignored = write(master, key, 1);
        (void)ignored;
    });
    EXPECT_EQ(bios_read_key(), 0x2E03);
    typist.join();
    struct termios after;
    ASSERT_EQ(tcgetattr(tty.slave, &after), 0);
    EXPECT_NE(after.c_lflag & ISIG, 0u);  // Ctrl-C raises SIGINT again outside the wait
    keyboard_terminal_release();
}

}  // namespace
