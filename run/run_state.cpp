// The process-wide run state and its reset for tests.
#include "run/run_state.h"

#include <cstring>

#include "output/report.h"

run_state_record run_state;

void run_state_reset()
{
    std::memset(static_cast<void*>(&run_state), 0, sizeof run_state);
    run_state.saved_break_vector = nullptr;
    report_files_reset();
    report_count_errors_in(&run_state.errors);
}
