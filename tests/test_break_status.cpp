// Ctrl-Break during whole runs in process, and the exit status it leads to. A helper thread plays
// the user: once the run sits in a key wait (the /P pause mid-walk, or the final prompt) it sends
// SIGTERM to the main thread, which the platform turns into the 1Bh handler and a null key.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "output/report.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/platform_start.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "platform/console/video_bios.h"
#include "run/run_driver.h"
#include "run/run_state.h"

namespace {

// A COM file that starts with a decryption-loop shape (a word load, XOR, store back, two
// increments, JNZ back to the load), in NOPs. The loop heuristic finds it; unlike the variant
// patterns it survives the clean-up's wipe of the engine's data, which each run here ends with.
bytes infected_com()
{
    return bytes_at(2000, 0, loop15);
}

std::string screen_text()
{
    std::string text;
    for (int row = 1; row <= SCREEN_ROWS; row++) {
        std::string line;
        for (int column = 1; column <= SCREEN_COLUMNS; column++)
            line += char(console_cell_at(row, column).character);
        text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return text;
}

// 1 when thread tid is blocked in poll without a time limit: the keyboard's key wait.
bool in_key_wait(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    std::getline(in, call);
    return call.rfind("7 ", 0) == 0 && call.find(" 0xffffffff ") != std::string::npos;
}

// Sends SIGTERM to the thread that made it, the first time that thread sits in a key wait.
class break_at_key_wait {
public:
    break_at_key_wait() : target_(pthread_self()), tid_(syscall(SYS_gettid))
    {
        helper_ = std::thread([this] {
            // Bounded: a run that never waits for a key fails its own expectations instead.
            for (int tries = 0; tries < 20000 && !stop_; tries++) {
                if (in_key_wait(tid_)) {
                    sent_ = true;  // first: the run may end before pthread_kill returns
                    pthread_kill(target_, SIGTERM);
                    return;
                }
                usleep(500);
            }
        });
    }
    ~break_at_key_wait()
    {
        stop_ = true;
        helper_.join();
    }
    bool sent() const { return sent_; }

private:
    pthread_t target_;
    long tid_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sent_{false};
    std::thread helper_;
};

class break_status : public ::testing::Test {
protected:
    temp_dir dir;
    int keys[2] = {-1, -1};
    void SetUp() override
    {
        if (access("/proc/self/task", R_OK) != 0)
            GTEST_SKIP() << "no /proc/self/task/TID/syscall to see a key wait";
        platform_start();
        dos_process_test_mode(1);
        dos_run_exit_hooks();
        video_choose_display(VIDEO_VGA_COLOUR);
        console_reset_for_test(TEXT_MODE_C80);
        // A key wait blocks: the pipe stays open and empty.
        ASSERT_EQ(pipe(keys), 0);
        keyboard_reset_for_test(keys[0]);
        dos_files_reset();
        dos_interrupts_reset();
        run_state_reset();
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        dos_run_exit_hooks();
        close_report_files();
        keyboard_reset_for_test(-1);
        dos_interrupts_reset();
        for (int fd : keys)
            if (fd >= 0)
                close(fd);
    }
    int run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "VEXHOUND");
        std::vector<char*> argv = argv_of(arguments);
        return run_scan(int(argv.size()), argv.data()) & 0xFF;
    }
};

TEST_F(break_status, stop_at_the_pause_without_errors_gives_128)
{
    for (int n = 10; n < 23; n++)
        write_file(dir / ("t/inf" + std::to_string(n) + ".com"), infected_com());
    write_file(dir / "t/zclean.com", bytes(2000, 0x90));
    int status;
    {
        break_at_key_wait user;
        status = run({"D:\\T", "/P", "/B"});
        EXPECT_TRUE(user.sent());
    }
    EXPECT_EQ(status, 128);
    EXPECT_EQ(run_state.abort_flag, 1);
    // The walk stopped at the entry after the twelfth infected file.
    EXPECT_EQ(run_state.infected, 12);
    EXPECT_EQ(run_state.com_count, 12);
    EXPECT_NE(screen_text().find(" Total files checked   = 12\n"), std::string::npos);
}

TEST_F(break_status, stop_at_the_pause_after_an_error_gives_255)
{
    write_file(dir / "t/a.exe", bytes(2000, 0x90));  // no MZ signature: unreadable
    for (int n = 10; n < 23; n++)
        write_file(dir / ("t/inf" + std::to_string(n) + ".com"), infected_com());
    int status;
    {
        break_at_key_wait user;
        status = run({"D:\\T", "/P", "/B"});
        EXPECT_TRUE(user.sent());
    }
    EXPECT_EQ(status, 255);
    EXPECT_EQ(run_state.abort_flag, 1);
    EXPECT_EQ(run_state.errors, 1);
    EXPECT_EQ(run_state.infected, 12);
}

TEST_F(break_status, stop_at_the_final_prompt_keeps_the_status)
{
    write_file(dir / "t/inf.com", infected_com());
    write_file(dir / "t/clean.com", bytes(2000, 0x90));
    int status;
    {
        break_at_key_wait user;
        status = run({"D:\\T"});
        EXPECT_TRUE(user.sent());
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(run_state.abort_flag, 1);
    // The clean-up sees the stop all the same: its messages from the top of the cleared screen.
    dos_run_exit_hooks();
    std::string screen = screen_text();
    EXPECT_EQ(screen.find("\n Search terminated upon user request.\n Infected files found.\n\n"
                          " Thank you for using Vexhound.\n"),
              0u)
        << screen;
}

}  // namespace
