// One candidate, from the engine's verdict to everything the run does with it. The file's
// report or zoo line is written before the screen shows its result, so a run that ends the
// moment a find or a read error is shown (Ctrl-C, a hang-up) still has it in its files.
#include "run/scan_one.h"

#include <cstring>

#include "engine/engine.h"
#include "output/report.h"
#include "output/scan_line.h"
#include "platform/console/console.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

// A find: its report line, then " NAME\r\n\n" ends the scan line (the line stays and the next
// one goes below it), then the count and the removal.
void record_find(const char* full_path, const char* name, const file_verdict& verdict)
{
    paging.infected_lines += 1;
    if (report_files.report_on)
        report_file_line(full_path, verdict.name);
    char text[32];
    size_t length = std::strlen(verdict.name);
    text[0] = ' ';
    std::memcpy(text + 1, verdict.name, length);
    std::memcpy(text + 1 + length, "\r\n\n", 4);
    show_scan_line(text);
    run_state.infected += 1;
    // A file that was asked to go and is still there is a failure, not a quiet success: it is
    // shown below its scan line and counted, so the run cannot end in status 2.
    if (delete_infected(name) != 0) {
        run_state.errors += 1;
        console_write("\r\n Cannot delete file.\r\n");
    }
}

}  // namespace

int scan_one(const char* full_path, const char* name, int32_t file_size, candidate_kind kind)
{
    if (kind == CANDIDATE_COM)
        run_state.com_count += 1;
    else
        run_state.exe_count += 1;
    show_scan_path(full_path);
    file_verdict verdict;
    if (kind == CANDIDATE_COM)
        scan_com_file(name, file_size, &verdict);
    else
        scan_exe_file(name, file_size, &verdict);

    if (verdict.infected) {
        record_find(full_path, name, verdict);
        return 1;
    }
    if (verdict.source == VERDICT_READ_FAILED) {
        run_state.errors += 1;
        if (report_files.zoo_on)
            zoo_file_line(full_path, "ERROR");
        // The reader's message, if it has one, stays below the path; a file without one (not an
        // EXE program) is overwritten by the next line like a clean one.
        if (verdict.read_message)
            console_write(verdict.read_message);
    } else if (report_files.zoo_on) {
        zoo_file_line(full_path, "PASSED");
    }
    show_scan_line("\r\n");
    return 0;
}
