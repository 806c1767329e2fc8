// Process exit and exit-time hooks. Hooks are the C library's atexit; in test mode they are only
// recorded, so a test can run them itself without ending.
#include "platform/dos/dos_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int RECORDED_HOOKS = 32;

int test_mode = 0;
void (*recorded[RECORDED_HOOKS])();
int recorded_count = 0;

}  // namespace

int dos_register_exit_hook(void (*hook)())
{
    if (hook == nullptr)
        return -1;
    if (test_mode) {
        if (recorded_count >= RECORDED_HOOKS)
            return -1;
        recorded[recorded_count++] = hook;
        return 0;
    }
    return atexit(hook) == 0 ? 0 : -1;
}

void dos_exit(int status)
{
    exit(status & 0xFF);
}

void dos_exit_from_hook(int status)
{
    fflush(nullptr);
    _exit(status & 0xFF);
}

void dos_process_test_mode(int on)
{
    test_mode = on ? 1 : 0;
    recorded_count = 0;
}

void dos_run_exit_hooks()
{
    while (recorded_count > 0) {
        void (*hook)() = recorded[--recorded_count];
        hook();
    }
}
