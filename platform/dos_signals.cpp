// The host signals behind the interrupt vectors, installed once at process start. SIGINT and
// SIGHUP are Ctrl-C: only marked, for the next DOS call to see; a key wait in progress is woken
// and ends the run (a hang-up leaves nobody to press a key; a Ctrl-C typed at a key wait is a
// key, not a signal). SIGTERM and SIGQUIT are Ctrl-Break: the current 1Bh handler runs at once
// and a null key goes into the keyboard buffer, so a key wait in progress ends. Both wake a
// transcript write that a stopped reader blocks, so that it gives way. No SA_RESTART, so a
// blocking call is interrupted.
#include <csignal>
#include <cstring>

#include "platform/console.h"
#include "platform/dos_interrupts.h"
#include "platform/keyboard.h"

namespace {

int started = 0;
volatile sig_atomic_t breaks_delivered = 0;

void on_control_c_signal(int)
{
    dos_mark_control_c();
    keyboard_wake();
    console_output_wake();
}

void on_break_signal(int)
{
    breaks_delivered = breaks_delivered + 1;
    dos_interrupt_handler handler = dos_get_vector(DOS_VECTOR_BREAK_KEY);
    if (handler != nullptr)
        handler();
    keyboard_push_key(0);
    console_output_wake();
}

void install(int signal_number, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

int dos_break_count()
{
    return breaks_delivered;
}

void platform_start()
{
    if (started)
        return;
    started = 1;
    install(SIGINT, on_control_c_signal);
    install(SIGHUP, on_control_c_signal);
    install(SIGTERM, on_break_signal);
    install(SIGQUIT, on_break_signal);
    console_install_signal_handlers();
}
