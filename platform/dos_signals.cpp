// The host signals behind the interrupt vectors, installed once at process start. SIGINT and
// SIGHUP are Ctrl-C: only marked, for the next DOS call to see. SIGTERM and SIGQUIT are
// Ctrl-Break: the current 1Bh handler runs at once and a null key goes into the keyboard buffer,
// so a key wait in progress ends. No SA_RESTART, so a blocking read in a key wait is interrupted.
#include <csignal>
#include <cstring>

#include "platform/console.h"
#include "platform/dos_interrupts.h"
#include "platform/keyboard.h"

namespace {

int started = 0;

void on_control_c_signal(int)
{
    dos_mark_control_c();
}

void on_break_signal(int)
{
    dos_interrupt_handler handler = dos_get_vector(DOS_VECTOR_BREAK_KEY);
    if (handler != nullptr)
        handler();
    keyboard_push_key(0);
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
