// Fuzz read_com_region on arbitrary file contents and directory-entry sizes.
//
// Input: four bytes of the size the directory entry claims (signed, little-endian), then the
// file's contents. The result is checked against the entry-point rules written out below:
// status, count, the bytes of the region, both markers, and the buffer past the count.
#include "engine/engine.h"
#include "reader_harness.h"

namespace {

// The offset the entry rules pick, or -1 when the head is short.
int64_t expected_offset(const uint8_t* file, size_t size, int32_t entry_size)
{
    if (size < 32)
        return -1;
    if (file[0] == 0xEB) {
        int32_t offset = file[1] + 2;
        if (offset <= entry_size)
            return offset;
    }
    for (int i = 0; i <= 28; i++) {
        if (file[i] != 0xE9 && file[i] != 0xE8)
            continue;
        int32_t offset = (i + 3 + reader_harness::word_at(file, size_t(i) + 1)) & 0xFFFF;
        if (offset <= entry_size)
            return offset;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    reader_harness::reader_input input = reader_harness::prepare("F.COM", data, size);
    int32_t entry_size = input.claimed_size;
    const uint8_t* file = input.file;
    size_t file_size = input.file_size;
    const uint8_t fill = reader_harness::BUFFER_FILL;
    uint16_t count = 0xFFFF;
    int status = read_com_region("F.COM", entry_size, scan.buffer, &count);

    int64_t offset = expected_offset(file, file_size, entry_size);
    reader_harness::check_region(status, count, scan.buffer, offset < 0, file, file_size, offset,
                                 fill);
    int pogue = file_size >= 32 && file[0] == 0x4D && file[1] == 0xE9;
    int groove = file_size >= 32 && file[4] == 0xBA && file[5] == 0x0F;
    if (!scan.pogue_marker != !pogue || !scan.groove_marker != !groove)
        abort();
    return 0;
}
