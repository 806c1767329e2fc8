// The variant match as the verdict uses it: the first entry of the table whose pattern is in the
// region, tried with the COM-only entries when the file's own name is a COM name.
#include "engine/engine.h"

int match_variant(const char* full_path, const uint8_t* buffer, uint16_t count, const char** name)
{
    int entry = find_first_variant(buffer, count, is_com_file_name(full_path));
    if (entry < 0)
        return 0;
    if (name != nullptr)
        *name = variant_table[entry].name;
    return 1;
}
