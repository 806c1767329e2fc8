// The break and critical-error handlers in process: the vectors they take and give back, what
// each handler does, and how the host signals reach them through the DOS layer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "output/scan_line.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/platform_start.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/break_handlers.h"
#include "run/run_state.h"

namespace {

// Installs the break handlers and drives them from three sides: direct calls, a Ctrl-C marked in
// the DOS layer, and host signals raised in the test itself. The outcome is read from run_state,
// the vector table and the key queue, which outlive a single test, so the fixture resets them
// before it. A marked Ctrl-C takes effect only at a later DOS call, and dos_get_drive serves as
// that call. Cases that end the process run inside EXPECT_EXIT, where an exit hook reports the
// state on stderr.
class break_handlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform_start();
        run_state_reset();
        dos_interrupts_reset();
        // Left on for tests that go on in this process; arm_exit_report turns it off where a real
        // exit is wanted.
        dos_process_test_mode(1);
        keyboard_reset_for_test(-1);
    }
    void TearDown() override
    {
        dos_interrupts_reset();
        keyboard_reset_for_test(-1);
    }
};

void other_break_handler()
{
}

TEST_F(break_handlers, install_takes_the_three_vectors_and_saves_the_old_one)
{
    dos_interrupt_handler before = dos_get_vector(DOS_VECTOR_BREAK_KEY);
    EXPECT_EQ(dos_get_break_checking(), 0);

    ASSERT_EQ(install_break_handlers(), 0);
    EXPECT_EQ(dos_get_break_checking(), 1);
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_CONTROL_C), &on_control_c);
    EXPECT_EQ(dos_get_critical_error_vector(), &on_critical_error);
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_BREAK_KEY), &on_break_key);
    EXPECT_EQ(run_state.break_vector_saved, 1);
    EXPECT_EQ(run_state.saved_break_vector, before);

    restore_break_vector();
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_BREAK_KEY), before);
    // Only 1Bh is put back; break checking stays on.
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_CONTROL_C), &on_control_c);
    EXPECT_EQ(dos_get_break_checking(), 1);
}

TEST_F(break_handlers, restore_without_a_saved_vector_changes_nothing)
{
    // No install has run, so a restore that wrote regardless would replace this handler.
    dos_set_vector(DOS_VECTOR_BREAK_KEY, other_break_handler);
    restore_break_vector();
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_BREAK_KEY), &other_break_handler);
}

TEST_F(break_handlers, break_key_only_sets_the_abort_flag)
{
    install_break_handlers();
    run_state.infected = 3;
    on_break_key();
    EXPECT_EQ(run_state.abort_flag, 1);
    EXPECT_EQ(run_state.infected, 3);
    EXPECT_EQ(bios_key_waiting(), 0);
    // A second press leaves 1, so the field is a flag and not a count.
    on_break_key();
    EXPECT_EQ(run_state.abort_flag, 1);
}

TEST_F(break_handlers, critical_error_always_fails_the_call)
{
    install_break_handlers();
    // Write protect, drive not ready, general failure, read fault, sector not found.
    for (int code : {0x00, 0x02, 0x0C, 0x0B, 0x08, 0xFF}) {
        EXPECT_EQ(on_critical_error(code), DOS_CRITICAL_FAIL) << code;
        // The same answer must come back through the DOS layer as from the handler itself.
        EXPECT_EQ(dos_critical_error(code), DOS_CRITICAL_FAIL) << code;
    }
    EXPECT_EQ(run_state.abort_flag, 0);
}

// An exit hook that tells the parent what the process looked like when it ended.
void tell_state_at_exit()
{
    fprintf(stderr, "abort=%d keys=%d\n", int(run_state.abort_flag), bios_key_waiting());
}

void arm_exit_report()
{
    // Must run inside an EXPECT_EXIT statement: with test mode off an exit is real and would end
    // the whole test program.
    dos_process_test_mode(0);
    dos_register_exit_hook(tell_state_at_exit);
}

TEST_F(break_handlers, control_c_drains_the_keys_and_exits_with_255)
{
    EXPECT_EXIT(
        {
            install_break_handlers();
            for (uint16_t key : {0x1E61, 0x3062, 0x2E63})
                keyboard_push_key(key);
            arm_exit_report();
            on_control_c();
        },
        ::testing::ExitedWithCode(255), "abort=1 keys=0");
}

TEST_F(break_handlers, marked_control_c_ends_the_run_at_the_next_dos_call)
{
    // The anchors make the report the only output allowed, so reaching the "still running" line
    // fails the test; _exit also skips the hook and gives the wrong status.
    EXPECT_EXIT(
        {
            install_break_handlers();
            arm_exit_report();
            dos_mark_control_c();
            dos_get_drive();
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "^abort=1 keys=0\n$");
}

TEST_F(break_handlers, sigint_is_seen_at_the_next_dos_call_not_before)
{
    // Raising the signal only marks Ctrl-C: abort is still 0 in the first line, and the hook's
    // report follows from dos_get_drive.
    EXPECT_EXIT(
        {
            install_break_handlers();
            arm_exit_report();
            raise(SIGINT);
            fprintf(stderr, "after signal abort=%d\n", int(run_state.abort_flag));
            dos_get_drive();
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "after signal abort=0\nabort=1 keys=0\n$");
}

TEST_F(break_handlers, sigterm_calls_the_break_handler_at_once_and_ends_a_key_wait)
{
    install_break_handlers();
    raise(SIGTERM);
    EXPECT_EQ(run_state.abort_flag, 1);
    ASSERT_EQ(bios_key_waiting(), 1);
    EXPECT_EQ(bios_read_key(), 0);
    // No Ctrl-C was marked: DOS calls go on.
    dos_get_drive();
    EXPECT_EQ(dos_get_vector(DOS_VECTOR_CONTROL_C), &on_control_c);
}

TEST_F(break_handlers, sigquit_is_a_break_too)
{
    install_break_handlers();
    raise(SIGQUIT);
    EXPECT_EQ(run_state.abort_flag, 1);
    EXPECT_EQ(bios_key_waiting(), 1);
}

TEST_F(break_handlers, ignored_control_c_lets_the_clean_up_run_on)
{
    install_break_handlers();
    // Each Ctrl-C below is followed by a DOS call, since it is only there that on_control_c would
    // run and set the flag.
    ignore_control_c();
    dos_mark_control_c();
    dos_get_drive();
    raise(SIGINT);
    dos_get_drive();
    EXPECT_EQ(run_state.abort_flag, 0);
}

TEST_F(break_handlers, control_c_at_a_key_wait_is_an_ordinary_key)
{
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_EQ(write(keys[1], "\x03", 1), 1);
    close(keys[1]);
    keyboard_reset_for_test(keys[0]);
    install_break_handlers();
    wait_for_key();
    EXPECT_EQ(run_state.abort_flag, 0);
    // Had the key read marked a Ctrl-C, this call would deliver it.
    dos_get_drive();
    EXPECT_EQ(run_state.abort_flag, 0);
    // Detach the keyboard first, so that it does not hold a closed descriptor.
    keyboard_reset_for_test(-1);
    close(keys[0]);
}

}  // namespace
