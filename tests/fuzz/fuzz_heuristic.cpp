// Fuzz looks_like_mte_decryptor on arbitrary buffers and counts.
//
// Input: two bytes of count (little-endian), then the first bytes of the scan buffer; the rest
// of the 8192-byte buffer is zero. Checked on every input: the answer is 0 or 1 and equals a
// plain re-statement of the loop-shape rules below, nothing in the buffer changes, and bytes
// from position 258 on never change the answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

bool is_segment_prefix(uint8_t c) { return c == 0x2E || c == 0x26 || c == 0x3E || c == 0x36; }

bool is_decrypting_opcode(uint8_t c)
{
    return c == 0x89 || c == 0x87 || c == 0x33 || c == 0x31 || c == 0x2B || c == 0x29;
}

// The rules step by step, written for clarity rather than speed.
int expected_answer(const uint8_t* b, uint16_t count)
{
    if (count == 0)
        return 0;
    int window = count < 256 ? count : 256;
    int next = 0, left = window;
    for (;;) {
        int p = -1;
        for (int q = next; q < next + left; q++)
            if (b[q] == 0x75) {
                p = q;
                break;
            }
        if (p < 0)
            return 0;
        left -= p - next + 1;
        next = p + 1;
        int d = b[p + 1];
        if (d < 0x80)
            continue;
        int k = 256 - d;
        int t = p + 2 - k;
        if (t < 0 || k < 9)
            continue;
        int i = t;
        uint8_t c = b[i];
        if (is_segment_prefix(c)) {
            i++;
            k--;
            c = b[i];
        }
        if (c < 0x80)
            continue;
        int key;
        if (c == 0x89 || c == 0x8B)
            key = (b[i + 1] >> 3) & 7;
        else if (c >= 0xB8 && c <= 0xBF)
            key = c - 0xB8;
        else
            continue;
        for (int j = i; j < i + k; j++) {
            if (!is_decrypting_opcode(b[j]))
                continue;
            uint8_t m = b[j + 1];
            int form = m & 0xC7;
            if (form >= 0x84 && form <= 0x87 && ((m >> 3) & 7) == key)
                return 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint16_t count = uint16_t(data[0] | data[1] << 8);
    static uint8_t buffer[SCAN_BUFFER_BYTES];
    static uint8_t before[SCAN_BUFFER_BYTES];
    size_t body = size - 2 < sizeof buffer ? size - 2 : sizeof buffer;
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, data + 2, body);
    memcpy(before, buffer, sizeof buffer);

    int answer = looks_like_mte_decryptor(buffer, count);
    if (answer != 0 && answer != 1)
        abort();
    if (memcmp(buffer, before, sizeof buffer) != 0)
        abort();  // the test must never write
    if (answer != expected_answer(buffer, count))
        abort();

    // Nothing from position 258 on may matter.
    memset(buffer + 258, 0xA5, sizeof buffer - 258);
    if (looks_like_mte_decryptor(buffer, count) != answer)
        abort();
    return 0;
}
