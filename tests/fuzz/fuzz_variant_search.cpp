// Fuzz find_first_variant, the one-pass search of the ten-entry variant table, against a plain
// search of each pattern in table order.
//
// Input: one byte whose low bit says COM file, two bytes of count (little-endian, taken modulo
// 8193), then the first bytes of the region. The region sits in a heap block of exactly 8192
// bytes (the scan buffer's size), so a read past the buffer is a sanitizer finding; the answer
// must be the index of the first pattern that occurs in the first count bytes, or -1.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

struct known_variant {
    int com_only;
    uint16_t length;
    uint8_t pattern[16];
};

// The table as the program must hold it, written out independently of the engine's copy.
const known_variant known_variants[VARIANT_COUNT] = {
    {0, 14, {0xFC, 0xA5, 0xA5, 0x5F, 0x5E, 0xB8, 0xDA, 0xDA, 0xCD, 0x21, 0x80, 0xFC, 0xA5, 0x74}},
    {1, 16, {0xB1, 0x04, 0xD3, 0xE8, 0x8C, 0xC9, 0x03, 0xC1, 0x8E, 0xC0, 0xBA, 0x00, 0x01, 0xB9,
             0x32, 0x0B}},
    {0, 16, {0x8E, 0xD2, 0x8B, 0xE3, 0x8E, 0xD8, 0xB8, 0xA0, 0xFB, 0xCD, 0x21, 0x3D, 0xBF, 0x0A,
             0x74, 0x5F}},
    {0, 16, {0xE0, 0x3D, 0x0A, 0x03, 0x72, 0x6C, 0xB8, 0xDA, 0x33, 0xCD, 0x21, 0x80, 0xFC, 0xA5,
             0x74, 0x62}},
    {1, 16, {0x72, 0x79, 0x5A, 0xB1, 0x04, 0xD3, 0xEA, 0x83, 0xEA, 0x10, 0x8C, 0xD9, 0x03, 0xCA,
             0xBA, 0x28}},
    {0, 16, {0xCD, 0x21, 0x54, 0x59, 0x2B, 0xCC, 0x83, 0xC1, 0x04, 0x51, 0xBA, 0x78, 0x02, 0xB1,
             0x03, 0xB4}},
    {0, 16, {0xCD, 0x21, 0xB9, 0x01, 0x00, 0xBB, 0x00, 0x01, 0xCD, 0x26, 0x9D, 0x5A, 0x1F, 0xB8,
             0x24, 0x25}},
    {0, 16, {0xB4, 0x4E, 0xB9, 0x27, 0x00, 0xCD, 0x21, 0x72, 0x1B, 0xB4, 0x2F, 0xCD, 0x21, 0x8D,
             0x57, 0x1E}},
    {0, 16, {0xFC, 0x1E, 0x52, 0x55, 0xE8, 0x26, 0x00, 0x8B, 0xDA, 0x95, 0x5A, 0x5E, 0x5D, 0x2B,
             0xDF, 0x53}},
    {0, 16, {0x06, 0x1F, 0x83, 0xC1, 0x16, 0xF7, 0xD9, 0x80, 0xE1, 0xFE, 0x75, 0x02, 0x49, 0x49,
             0x97, 0xA3}},
};

int expected_index(const uint8_t* region, uint16_t count, int com_file)
{
    if (count <= 16)
        return -1;
    for (int i = 0; i < VARIANT_COUNT; i++) {
        const known_variant& v = known_variants[i];
        if (v.com_only && !com_file)
            continue;
        if (std::search(region, region + count, v.pattern, v.pattern + v.length) != region + count)
            return i;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool table_checked = false;
    if (!table_checked) {
        table_checked = true;
        for (int i = 0; i < VARIANT_COUNT; i++)
            if (variant_table[i].com_only != known_variants[i].com_only ||
                variant_table[i].length != known_variants[i].length ||
                memcmp(variant_table[i].pattern, known_variants[i].pattern,
                       known_variants[i].length) != 0)
                abort();
    }
    if (size < 3)
        return 0;
    int com_file = data[0] & 1;
    uint16_t count = uint16_t((data[1] | data[2] << 8) % (SCAN_BUFFER_BYTES + 1));
    uint8_t* region = static_cast<uint8_t*>(malloc(SCAN_BUFFER_BYTES));
    if (!region)
        abort();
    size_t body = std::min(size - 3, size_t(SCAN_BUFFER_BYTES));
    memset(region, 0, SCAN_BUFFER_BYTES);
    memcpy(region, data + 3, body);
    if (find_first_variant(region, count, com_file) != expected_index(region, count, com_file))
        abort();
    free(region);
    return 0;
}
