// The variant match as the verdict uses it: find the first entry and report it.
#include <cstdio>

#include "engine/engine.h"
#include "output/report.h"
#include "output/scan_line.h"
#include "run/run_state.h"

int match_variant(const char* full_path, const uint8_t* buffer, uint16_t count)
{
    int entry = find_first_variant(buffer, count, is_com_file_name(full_path));
    if (entry < 0)
        return 0;
    const char* name = variant_table[entry].name;
    char text[32];
    snprintf(text, sizeof text, " %s\r\n\n", name);
    run_state.infected_lines += 1;
    // The report line first: once the name is on the screen it must be in the report too.
    if (run_state.report_on)
        report_file_line(full_path, name);
    show_scan_line(text);
    return 1;
}
