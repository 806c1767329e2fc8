// The interrupt vectors 1Bh, 23h and 24h as a table of handler functions, DOS break checking,
// and the pending Ctrl-C mark that DOS service calls look at. The signal handlers that feed the
// mark live in dos_signals.cpp; everything here that they touch is async-signal-safe.
#include "platform/dos/dos_interrupts.h"

#include <atomic>
#include <csignal>

#include "platform/dos/dos_process.h"
#include "platform/host/host_posix.h"

namespace {

volatile sig_atomic_t control_c_pending = 0;
// The pending Ctrl-C came from dos_mark_control_c (the keyboard side), not only from a
// Ctrl-Break that the default 1Bh handler saw.
volatile sig_atomic_t control_c_signalled = 0;
// A Ctrl-Break seen by the default 1Bh handler, not yet seen as a Ctrl-C.
volatile sig_atomic_t break_unseen = 0;

void default_break_key()
{
    // As DOS's own 1Bh handler does: the break is a Ctrl-C for the next checked call. It is kept
    // apart too, so that a program handler set before that call still gets the break.
    break_unseen = 1;
    control_c_pending = 1;
}

void default_control_c()
{
    dos_exit(255);
}

int default_critical_error(int)
{
    return DOS_CRITICAL_FAIL;
}

std::atomic<dos_interrupt_handler> break_key_vector{default_break_key};
std::atomic<dos_interrupt_handler> control_c_vector{default_control_c};
std::atomic<dos_critical_error_handler> critical_error_vector{default_critical_error};
int break_checking = 0;

// The host layer sends its device I/O errors through the critical-error vector; it is handed
// over before main runs, so every host call of the process, tests included, goes through it.
struct critical_error_wiring {
    critical_error_wiring() { host_set_critical_error_hook(dos_critical_error); }
} critical_error_wiring_instance;

}  // namespace

dos_interrupt_handler dos_get_vector(int vector)
{
    if (vector == DOS_VECTOR_BREAK_KEY)
        return break_key_vector.load();
    if (vector == DOS_VECTOR_CONTROL_C)
        return control_c_vector.load();
    return nullptr;
}

void dos_set_vector(int vector, dos_interrupt_handler handler)
{
    if (vector == DOS_VECTOR_BREAK_KEY) {
        break_key_vector.store(handler);
        // A Ctrl-Break that came before the program had its own handler (during start-up) goes
        // to that handler now, instead of ending the run as the Ctrl-C it was marked as.
        if (handler != nullptr && handler != default_break_key && break_unseen) {
            break_unseen = 0;
            if (!control_c_signalled)
                control_c_pending = 0;
            handler();
        }
    } else if (vector == DOS_VECTOR_CONTROL_C) {
        control_c_vector.store(handler);
    }
}

dos_critical_error_handler dos_get_critical_error_vector()
{
    return critical_error_vector.load();
}

void dos_set_critical_error_vector(dos_critical_error_handler handler)
{
    critical_error_vector.store(handler);
}

int dos_get_break_checking()
{
    dos_service_entry(0);
    return break_checking;
}

void dos_set_break_checking(int on)
{
    dos_service_entry(0);
    break_checking = on ? 1 : 0;
}

void dos_service_entry(int console_call)
{
    if (!control_c_pending || !(break_checking || console_call))
        return;
    control_c_pending = 0;
    control_c_signalled = 0;
    break_unseen = 0;
    dos_interrupt_handler handler = control_c_vector.load();
    if (handler != nullptr)
        handler();
}

void dos_mark_control_c()
{
    control_c_signalled = 1;
    control_c_pending = 1;
}

int dos_control_c_signalled()
{
    return control_c_signalled;
}

int dos_critical_error(int error_code)
{
    dos_critical_error_handler handler = critical_error_vector.load();
    return handler != nullptr ? handler(error_code) : DOS_CRITICAL_FAIL;
}

void dos_interrupts_reset()
{
    break_key_vector.store(default_break_key);
    control_c_vector.store(default_control_c);
    critical_error_vector.store(default_critical_error);
    control_c_pending = 0;
    control_c_signalled = 0;
    break_unseen = 0;
    break_checking = 0;
}
