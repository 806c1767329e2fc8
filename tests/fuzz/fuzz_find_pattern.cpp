// Fuzz find_pattern on arbitrary texts and patterns.
//
// Input: one byte of pattern length (0 to 255), that many pattern bytes (fewer when the input
// ends first), then the text. Text and pattern live in heap blocks of exactly their length, so
// a read past either end is a sanitizer finding; the answer must equal a plain search.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t pattern_length = data[0];
    if (pattern_length > size - 1)
        pattern_length = size - 1;
    size_t text_length = size - 1 - pattern_length;
    if (text_length > 65535)
        text_length = 65535;

    uint8_t* pattern = static_cast<uint8_t*>(malloc(pattern_length));
    uint8_t* text = static_cast<uint8_t*>(malloc(text_length));
    if ((pattern_length && !pattern) || (text_length && !text))
        abort();
    if (pattern_length)
        memcpy(pattern, data + 1, pattern_length);
    if (text_length)
        memcpy(text, data + 1 + pattern_length, text_length);

    int answer = find_pattern(text, uint16_t(text_length), pattern, uint16_t(pattern_length));
    int expected = -1;
    if (pattern_length > 0 && pattern_length <= text_length &&
        std::search(text, text + text_length, pattern, pattern + pattern_length) !=
            text + text_length)
        expected = 0;
    if (answer != expected)
        abort();

    free(pattern);
    free(text);
    return 0;
}
