// The process-wide run state and its reset for tests.
#include "run/run_state.h"

#include <cstring>

#include "output/report.h"
#include "output/scan_line.h"
#include "output/screen.h"
#include "run/run_driver.h"

// Static storage starts this record zeroed; the reset below clears it in place, so pointers to its
// counters stay valid.
run_state_record run_state;

void run_state_reset()
{
    std::memset(static_cast<void*>(&run_state), 0, sizeof run_state);
    run_state.saved_break_vector = nullptr;
    report_files_reset();
    report_count_errors_in(&run_state.errors);
    std::memset(static_cast<void*>(&screen_state), 0, sizeof screen_state);
    // The memset above cleared the hook, so it is set again, as run_scan does before
    // setup_console.
    screen_state.exit_hook = restore_at_exit;
    paging = paging_record{};
}
