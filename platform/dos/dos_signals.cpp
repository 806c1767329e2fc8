// The host signals behind the interrupt vectors, installed once at process start. SIGINT and
// SIGHUP are Ctrl-C: only marked, for the next DOS call to see. SIGTERM and SIGQUIT are
// Ctrl-Break: the current 1Bh handler runs at once. After either, the listener the console set
// runs (platform/platform_start.cpp wires them): a key wait in progress is woken (a Ctrl-C by a
// signal ends the run, since a hang-up leaves nobody to press a key; a Ctrl-Break puts a null
// key into the keyboard buffer), and a transcript write that a stopped reader blocks gives way.
// No SA_RESTART, so a blocking call is interrupted.
#include <csignal>
#include <cstring>

#include "platform/dos/dos_interrupts.h"

namespace {

int started = 0;
volatile sig_atomic_t breaks_delivered = 0;
void (*volatile after_control_c_listener)() = nullptr;
void (*volatile after_break_listener)() = nullptr;

void on_control_c_signal(int)
{
    dos_mark_control_c();
    if (void (*listener)() = after_control_c_listener)
        listener();
}

void on_break_signal(int)
{
    breaks_delivered = breaks_delivered + 1;
    dos_interrupt_handler handler = dos_get_vector(DOS_VECTOR_BREAK_KEY);
    if (handler != nullptr)
        handler();
    if (void (*listener)() = after_break_listener)
        listener();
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

void dos_set_signal_listeners(void (*after_control_c)(), void (*after_break)())
{
    after_control_c_listener = after_control_c;
    after_break_listener = after_break;
}

void dos_install_signals()
{
    if (started)
        return;
    started = 1;
    install(SIGINT, on_control_c_signal);
    install(SIGHUP, on_control_c_signal);
    install(SIGTERM, on_break_signal);
    install(SIGQUIT, on_break_signal);
}
