// The per-file scans: read the entry region, run the heuristic and the variant table, and give
// the file's verdict as a value. A variant match names the family whatever the heuristic said;
// a loop shape alone is a generic find, named by the markers.
#include "engine/engine.h"

namespace {

enum file_kind { com_file, exe_file };

// The name of a heuristic-only find. The Groove marker wins over the Pogue marker, and only a
// COM scan looks at the Pogue marker (an EXE read leaves it as the last COM read set it).
const char* loop_shape_name(file_kind kind)
{
    if (scan.groove_marker)
        return "MtE (Groove)";
    if (kind == com_file && scan.pogue_marker)
        return "MtE (Pogue)";
    return "MtE ";
}

int scan_file(file_kind kind, const char* name, int32_t file_size, file_verdict* verdict)
{
    *verdict = file_verdict{0, VERDICT_CLEAN, nullptr, nullptr};
    uint16_t count = 0;
    int status = kind == com_file ? read_com_region(name, file_size, scan.buffer, &count)
                                  : read_exe_region(name, file_size, scan.buffer, &count);
    if (status != 0) {
        verdict->source = VERDICT_READ_FAILED;
        verdict->read_message = scan.read_message;
        return 0;
    }
    // Both tests get the whole buffer: the heuristic may read up to two bytes past the count.
    // The variant table decides the name either way; it is tried with the file's own name, so
    // the COM-only entries apply to a COM name only.
    int loop_shape = looks_like_mte_decryptor(scan.buffer, count);
    if (match_variant(name, scan.buffer, count, &verdict->name)) {
        verdict->infected = 1;
        verdict->source = VERDICT_PATTERN;
    } else if (loop_shape) {
        verdict->infected = 1;
        verdict->source = VERDICT_LOOP_SHAPE;
        verdict->name = loop_shape_name(kind);
    }
    return verdict->infected;
}

}  // namespace

int scan_com_file(const char* name, int32_t file_size, file_verdict* verdict)
{
    return scan_file(com_file, name, file_size, verdict);
}

int scan_exe_file(const char* name, int32_t file_size, file_verdict* verdict)
{
    return scan_file(exe_file, name, file_size, verdict);
}
