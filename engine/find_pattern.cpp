// The single-pattern byte search: Horspool's algorithm with a one-byte shift table.
#include <cstring>

#include "engine/engine.h"

void build_shift_table(const uint8_t* pattern, uint16_t pattern_length, uint8_t shift[256])
{
    memset(shift, uint8_t(pattern_length), 256);
    // The last pattern byte sets no entry: a window whose last byte matches it shifts by the
    // distance to that byte's previous occurrence, or by the whole length.
    for (int i = 0; i + 1 < pattern_length; i++)
        shift[pattern[i]] = uint8_t(pattern_length - 1 - i);
}

int find_pattern(const uint8_t* text, uint16_t text_length, const uint8_t* pattern,
                 uint16_t pattern_length)
{
    int m = pattern_length;
    int n = text_length;
    // A length over 255 cannot be held in the one-byte shift table (a shift of 0 would never
    // end), so it finds nothing, like a pattern longer than any region.
    if (m == 0 || m > n || m > 255)
        return -1;
    uint8_t shift[256];
    build_shift_table(pattern, pattern_length, shift);
    int s = 0;
    int slack = n - m;  // windows left to the right of s; the last one starts at n - m
    uint8_t last = pattern[m - 1];
    for (;;) {
        uint8_t c = text[s + m - 1];
        if (c == last && memcmp(text + s, pattern, size_t(m - 1)) == 0)
            return 0;
        int h = shift[c];
        if (slack < h)
            return -1;
        slack -= h;
        s += h;
    }
}
