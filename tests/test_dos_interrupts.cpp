// Interrupt vectors, the pending Ctrl-C mark, break checking, the critical-error path, the host
// signals behind them, process exit and the clock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "platform/dos/dos_clock.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/platform_start.h"
#include "platform/dos/dos_process.h"
#include "platform/host/host_posix.h"
#include "platform/console/keyboard.h"
#include "tests/fixtures.h"

namespace {

int control_c_calls = 0;
void count_control_c()
{
    control_c_calls++;
}

int break_key_calls = 0;
void count_break_key()
{
    break_key_calls++;
}

struct dos_interrupts : ::testing::Test {
    void SetUp() override
    {
        dos_interrupts_reset();
        dos_files_reset();
        control_c_calls = 0;
        break_key_calls = 0;
    }
    void TearDown() override { dos_interrupts_reset(); }
};

// Run body in a child process and return its exit status (128 + signal when it was killed).
template <typename Body>
int in_child(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(dos_interrupts, pending_control_c_is_seen_by_the_next_service_call)
{
    struct row {
        const char* what;
        int break_checking;
        int console_call;
        int calls;
    };
    const row rows[] = {
        {"file call, checking off", 0, 0, 0},
        {"console call, checking off", 0, 1, 1},
        {"file call, checking on", 1, 0, 1},
        {"console call, checking on", 1, 1, 1},
    };
    for (const row& r : rows) {
        dos_interrupts_reset();
        dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
        dos_set_break_checking(r.break_checking);
        control_c_calls = 0;
        dos_mark_control_c();
        if (r.console_call)
            dos_service_entry(1);
        else
            dos_get_drive();
        EXPECT_EQ(control_c_calls, r.calls) << r.what;
        dos_get_drive();
        dos_service_entry(0);
        EXPECT_EQ(control_c_calls, r.calls) << r.what << ": the mark is cleared once seen";
    }
}

TEST_F(dos_interrupts, starts_with_the_defaults)
{
    EXPECT_EQ(dos_get_break_checking(), 0);
    EXPECT_EQ(dos_critical_error(0x0B), DOS_CRITICAL_FAIL);
    // The default 1Bh handler marks a Ctrl-C, which the next checked call hands to 23h.
    dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
    dos_get_vector(DOS_VECTOR_BREAK_KEY)();
    dos_set_break_checking(1);
    dos_get_drive();
    EXPECT_EQ(control_c_calls, 1);
    dos_set_vector(DOS_VECTOR_BREAK_KEY, count_break_key);
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_BREAK_KEY), count_break_key);
    dos_interrupts_reset();
    EXPECT_NE(dos_get_vector(DOS_VECTOR_BREAK_KEY), count_break_key);
    EXPECT_EQ(dos_get_break_checking(), 0);
}

TEST_F(dos_interrupts, default_control_c_ends_with_status_255_through_the_exit_path)
{
    temp_dir dir;
    std::string marker = dir / "hook-ran";
    static std::string marker_path;
    marker_path = marker;
    int status = in_child([] {
        dos_process_test_mode(0);
        dos_register_exit_hook([] { write_file(marker_path, "yes"); });
        dos_set_break_checking(1);
        dos_mark_control_c();
        dos_get_drive();
        return 0;  // not reached
    });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(read_file(marker), "yes");
}

int retry_answers = 0;
int answer_retry(int)
{
    retry_answers++;
    return 1;
}

TEST_F(dos_interrupts, critical_error_retry_repeats_the_call_a_few_times_only)
{
    temp_dir dir;
    write_file(dir / "DATA.BIN", "abc");
    ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
    int handle = -1;
    ASSERT_EQ(dos_open_read("D:\\DATA.BIN", &handle), 0);
    dos_set_critical_error_vector(answer_retry);
    char buffer[8];
    host_inject_failure(EIO, 0);
    EXPECT_EQ(dos_read(handle, buffer, sizeof buffer), 3) << "one failure, then the retry works";
    EXPECT_EQ(retry_answers, 1);
    EXPECT_EQ(dos_close(handle), 0);
    // A device that keeps failing is given up on: no hang.
    retry_answers = 0;
    host_inject_failure(EIO, 0, 1000);
    EXPECT_EQ(dos_open_read("D:\\DATA.BIN", &handle), -1);
    host_inject_failure(0, 0);
    EXPECT_EQ(retry_answers, 4) << "the first failure and three retries";
}

TEST_F(dos_interrupts, signals_mark_or_call_through_the_vectors)
{
    int status = in_child([] {
        platform_start();
        platform_start();  // a second call changes nothing
        keyboard_reset_for_test(-1);
        struct sigaction current;
        for (int signal_number : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
            sigaction(signal_number, nullptr, &current);
            if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
                return 10;
            if (current.sa_flags & SA_RESTART)
                return 11;  // a key wait must be interrupted
        }
        dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
        dos_set_vector(DOS_VECTOR_BREAK_KEY, count_break_key);
        raise(SIGINT);
        if (control_c_calls != 0)
            return 12;  // only marked
        dos_get_drive();
        if (control_c_calls != 0)
            return 13;  // break checking is off
        dos_set_break_checking(1);
        dos_get_drive();
        if (control_c_calls != 1)
            return 14;
        raise(SIGHUP);
        dos_get_drive();
        if (control_c_calls != 2)
            return 15;
        raise(SIGTERM);
        if (break_key_calls != 1 || !bios_key_waiting() || bios_read_key() != 0)
            return 16;
        raise(SIGQUIT);
        if (break_key_calls != 2)
            return 17;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A Ctrl-Break that only the default 1Bh handler saw (it came during start-up) reaches the first
// program handler set, instead of ending the run as the Ctrl-C it marked; once a service call
// has seen it as that Ctrl-C it is gone.
TEST_F(dos_interrupts, early_break_reaches_the_first_program_handler)
{
    struct row {
        const char* what;
        int also_control_c;  // a Ctrl-C from the keyboard side came too
        int seen_first;      // a checked service call ran before the handler was set
        int break_calls;
        int control_c_calls;
    };
    const row rows[] = {
        {"break alone", 0, 0, 1, 0},
        {"break and a Ctrl-C", 1, 0, 1, 1},
        {"break seen as a Ctrl-C first", 0, 1, 0, 1},
    };
    for (const row& r : rows) {
        dos_interrupts_reset();
        break_key_calls = 0;
        control_c_calls = 0;
        dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
        dos_get_vector(DOS_VECTOR_BREAK_KEY)();
        if (r.also_control_c)
            dos_mark_control_c();
        if (r.seen_first) {
            dos_set_break_checking(1);
            dos_get_drive();
        }
        dos_set_vector(DOS_VECTOR_BREAK_KEY, count_break_key);
        dos_set_vector(DOS_VECTOR_BREAK_KEY, count_break_key);  // once only
        dos_set_break_checking(1);
        dos_get_drive();
        EXPECT_EQ(break_key_calls, r.break_calls) << r.what;
        EXPECT_EQ(control_c_calls, r.control_c_calls) << r.what;
    }
}

// SIGINT (sent, not typed) and SIGHUP end a key wait that no input would end, and the 23h
// handler runs there, whether the signal came before the wait or during it.
TEST_F(dos_interrupts, control_c_signals_end_a_key_wait)
{
    for (int signal_number : {SIGINT, SIGHUP}) {
        for (int before : {1, 0}) {
            static int sent, early;
            sent = signal_number;
            early = before;
            int status = in_child([] {
                alarm(30);  // a wait that never ends fails the case instead of hanging
                platform_start();
                int keys[2];
                if (pipe(keys) != 0)
                    return 20;
                keyboard_reset_for_test(keys[0]);  // held open, never written: the wait blocks
                dos_set_vector(DOS_VECTOR_CONTROL_C, count_control_c);
                pthread_t waiter = pthread_self();
                if (early)
                    raise(sent);
                std::thread signaller([waiter] {
                    if (!early) {
                        usleep(50'000);
                        pthread_kill(waiter, sent);
                    }
                });
                uint16_t key = bios_read_key();
                signaller.join();
                if (key != 0)
                    return 21;
                return control_c_calls == 1 ? 0 : 22;
            });
            EXPECT_EQ(status, 0) << "signal " << signal_number << (before ? " before" : " during");
        }
    }
}

int first_hook_order = 0, second_hook_order = 0, hook_clock = 0;

TEST(dos_process, test_mode_records_hooks_and_runs_them_last_first)
{
    dos_process_test_mode(1);
    hook_clock = 0;
    ASSERT_EQ(dos_register_exit_hook([] { first_hook_order = ++hook_clock; }), 0);
    ASSERT_EQ(dos_register_exit_hook([] { second_hook_order = ++hook_clock; }), 0);
    EXPECT_EQ(hook_clock, 0) << "only recorded";
    dos_run_exit_hooks();
    EXPECT_EQ(second_hook_order, 1);
    EXPECT_EQ(first_hook_order, 2);
    dos_run_exit_hooks();
    EXPECT_EQ(hook_clock, 2) << "run once, then forgotten";
    EXPECT_EQ(dos_register_exit_hook(nullptr), -1);
    dos_process_test_mode(0);
}

TEST(dos_process, exit_keeps_the_low_byte)
{
    const std::pair<int, int> rows[] = {{0, 0}, {1, 1}, {-1, 255}, {256 + 7, 7}, {128, 128}};
    for (const auto& [status, expected] : rows) {
        static int exit_status;
        exit_status = status;
        EXPECT_EQ(in_child([] {
                      dos_exit(exit_status);
                      return 99;
                  }),
                  expected)
            << status;
    }
}

TEST(dos_clock, fixed_and_host_time)
{
    dos_date date{2026, 12, 22, 2};
    dos_time time{23, 59, 30};
    dos_clock_fix(&date, &time);
    dos_date got_date{};
    dos_time got_time{};
    dos_get_date(&got_date);
    dos_get_time(&got_time);
    EXPECT_EQ(got_date.year, 2026);
    EXPECT_EQ(got_date.weekday, 2);
    EXPECT_EQ(got_time.hour, 23);
    EXPECT_EQ(got_time.minute, 59);
    dos_clock_fix(nullptr, nullptr);
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    dos_get_date(&got_date);
    // The date could roll over between the two readings only at midnight; compare what holds.
    EXPECT_EQ(got_date.year, local.tm_year + 1900);
    EXPECT_GE(got_date.weekday, 0);
    EXPECT_LE(got_date.weekday, 6);
    EXPECT_EQ(got_date.weekday == local.tm_wday, got_date.day == local.tm_mday);
    dos_get_time(&got_time);
    EXPECT_GE(got_time.hour, 0);
    EXPECT_LE(got_time.hour, 23);
}

}  // namespace
