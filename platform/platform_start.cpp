// The platform layer's start-up: the one place that wires its wings together. The interrupts'
// signal handlers wake the console through listeners, so the DOS services never call the
// console themselves.
#include "platform/platform_start.h"

#include "platform/console/console.h"
#include "platform/dos/dos_interrupts.h"

void platform_start()
{
    static int started = 0;
    if (started)
        return;
    started = 1;
    dos_set_signal_listeners(console_after_control_c_signal, console_after_break_signal);
    dos_install_signals();
    console_install_signal_handlers();
}
