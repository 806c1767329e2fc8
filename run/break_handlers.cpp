// The three interrupt handlers of a run. Ctrl-Break (1Bh) only sets the abort flag, and the walk
// unwinds into the normal summary; Ctrl-C (23h), seen by DOS at its next service call, ends the
// process at once with status 255 through the ordinary exit path, so the exit clean-up runs; a
// critical error (24h) fails the call instead of prompting the user.
//
// The 1Bh handler may run inside a host signal handler: it touches nothing but the abort flag.
// None of the handlers prints, allocates or locks.
#include "run/break_handlers.h"

#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/run_state.h"

int install_break_handlers()
{
    // The setting in force before is not saved: break checking stays on after the run.
    dos_set_break_checking(1);
    dos_set_vector(DOS_VECTOR_CONTROL_C, on_control_c);
    dos_set_critical_error_vector(on_critical_error);
    run_state.saved_break_vector = dos_get_vector(DOS_VECTOR_BREAK_KEY);
    run_state.break_vector_saved = 1;
    dos_set_vector(DOS_VECTOR_BREAK_KEY, on_break_key);
    return 0;
}

void restore_break_vector()
{
    if (run_state.break_vector_saved)
        dos_set_vector(DOS_VECTOR_BREAK_KEY, run_state.saved_break_vector);
}

void on_break_key()
{
    run_state.abort_flag = 1;
}

void on_control_c()
{
    run_state.abort_flag = 1;
    // Throw away the keys typed so far, so they do not reach the shell after the exit.
    while (bios_key_waiting())
        bios_read_key();
    dos_exit(255);
}

int on_critical_error(int error_code)
{
    (void)error_code;
    return DOS_CRITICAL_FAIL;
}

// A Ctrl-C seen while the exit clean-up runs must not end the process a second time with the
// clean-up unfinished.
static void control_c_ignored()
{
}

void ignore_control_c()
{
    dos_set_vector(DOS_VECTOR_CONTROL_C, control_c_ignored);
}
