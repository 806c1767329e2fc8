// Program entry: the platform's signal handlers and host limits first, then the run.
//
// Memory that runs out (or a thread that cannot be made) is a failure like any other: the run
// ends with status 255 through the ordinary exit clean-up, which writes out and closes the
// report and zoo files, so that everything already shown is in them, each line whole.
#include <new>
#include <system_error>

#include "output/screen.h"
#include "platform/console/console.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/platform_start.h"
#include "platform/host/host_limits.h"
#include "run/run_driver.h"

namespace {

int end_without_memory()
{
    // The clean-up runs here rather than from the exit hook, so that a second failure inside it
    // still ends the run here; the report and zoo files are its first step.
    if (screen_state.exit_hook_registered) {
        try {
            restore_at_exit();
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
    }
    console_write("\r\n Not enough memory.\r\n");
    return 255;
}

}  // namespace

int main(int argc, char** argv)
{
    platform_start();
    host_raise_descriptor_limit();
    try {
        return run_scan(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return end_without_memory();
}
