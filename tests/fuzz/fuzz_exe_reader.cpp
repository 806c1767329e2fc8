// Fuzz read_exe_region on arbitrary file contents and directory-entry sizes.
//
// Input: four bytes of the size the directory entry claims (signed, little-endian), then the
// file's contents. The result is checked against the header rules written out below: status,
// count, the bytes of the region, the Groove marker, the Pogue marker left alone, and the
// buffer past the count.
#include "engine/engine.h"
#include "reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    reader_harness::reader_input input = reader_harness::prepare("F.EXE", data, size);
    int32_t entry_size = input.claimed_size;
    const uint8_t* file = input.file;
    size_t file_size = input.file_size;
    const uint8_t fill = reader_harness::BUFFER_FILL;
    uint16_t count = 0xFFFF;
    int status = read_exe_region("F.EXE", entry_size, scan.buffer, &count);

    bool whole_header = file_size >= 28;
    bool fail = !whole_header;
    int64_t offset = 0;
    if (whole_header) {
        uint16_t signature = reader_harness::word_at(file, 0);
        int16_t header_paragraphs = int16_t(reader_harness::word_at(file, 8));
        uint16_t initial_ip = reader_harness::word_at(file, 20);
        int16_t initial_cs = int16_t(reader_harness::word_at(file, 22));
        offset = (int32_t(header_paragraphs) + int32_t(initial_cs)) * 16 + int32_t(initial_ip);
        if (signature != 0x5A4D && signature != 0x4D5A)
            fail = true;
        else if (offset > entry_size)
            fail = true;
        if (exe_entry_offset(header_paragraphs, initial_cs, initial_ip) != offset)
            abort();
    }
    reader_harness::check_region(status, count, scan.buffer, fail, file, file_size, offset, fill);
    int groove = whole_header && reader_harness::word_at(file, 18) == 0x0FBA;
    if (!scan.groove_marker != !groove || scan.pogue_marker != 7)
        abort();
    return 0;
}
