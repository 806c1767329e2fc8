// The per-file scans the walk calls: read the entry region, run the heuristic and the variant
// table, and finish the file's report or zoo line and then its scan line. The file line is
// stored before the screen shows the result, so a run that ends the moment a find or a read
// error is shown still has it in its files.
#include <cstdio>

#include "engine/engine.h"
#include "output/report.h"
#include "output/scan_line.h"
#include "platform/console.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

enum file_kind { com_file, exe_file };

// A heuristic-only find: named by the markers. The Groove marker wins over the Pogue marker,
// and only a COM scan looks at the Pogue marker (an EXE read leaves it as the last COM read set
// it).
void report_heuristic_find(file_kind kind)
{
    const char* family = "";
    if (scan.groove_marker)
        family = "(Groove)";
    else if (kind == com_file && scan.pogue_marker)
        family = "(Pogue)";
    char text[32];
    snprintf(text, sizeof text, " MtE %s\r\n\n", family);
    char tag[16];
    snprintf(tag, sizeof tag, "MtE %s", family);
    run_state.infected_lines += 1;
    if (run_state.report_on)
        report_file_line(walk_paths.full_path, tag);
    show_scan_line(text);
}

int scan_file(file_kind kind, const char* name, int32_t file_size)
{
    uint16_t count = 0;
    int status = kind == com_file ? read_com_region(name, file_size, scan.buffer, &count)
                                  : read_exe_region(name, file_size, scan.buffer, &count);
    if (status != 0) {
        run_state.errors += 1;
        if (run_state.zoo_on)
            zoo_file_line(walk_paths.full_path, "ERROR");
        if (scan.read_message)
            console_write(scan.read_message);
        show_scan_line("\r\n");
        return 0;
    }
    // Both tests get the whole buffer: the heuristic may read up to two bytes past the count.
    if (looks_like_mte_decryptor(scan.buffer, count)) {
        if (match_variant(walk_paths.full_path, scan.buffer, count))
            return 1;
        report_heuristic_find(kind);
        return 1;
    }
    if (match_variant(walk_paths.full_path, scan.buffer, count))
        return 1;
    if (run_state.zoo_on)
        zoo_file_line(walk_paths.full_path, "PASSED");
    show_scan_line("\r\n");
    return 0;
}

}  // namespace

int scan_com_file(const char* name, int32_t file_size)
{
    return scan_file(com_file, name, file_size);
}

int scan_exe_file(const char* name, int32_t file_size)
{
    return scan_file(exe_file, name, file_size);
}
