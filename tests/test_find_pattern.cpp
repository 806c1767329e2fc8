// find_pattern and its shift table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/engine.h"
#include "fixtures.h"

namespace {

const bytes pogue = {0xFC, 0xA5, 0xA5, 0x5F, 0x5E, 0xB8, 0xDA,
                     0xDA, 0xCD, 0x21, 0x80, 0xFC, 0xA5, 0x74};

struct search_case {
    const char* name;
    bytes text;
    uint16_t text_length;  // may be shorter than text: bytes past it must not count
    bytes pattern;
    int expected;
};

const search_case cases[] = {
    {"at_start", bytes_at(64, 0, pogue), 64, pogue, 0},
    {"in_the_middle", bytes_at(64, 20, pogue), 64, pogue, 0},
    {"ends_at_last_counted_byte", bytes_at(64, 50, pogue), 64, pogue, 0},
    {"needs_a_byte_past_the_count", bytes_at(64, 50, pogue), 63, pogue, -1},
    {"text_as_long_as_pattern_equal", pogue, 14, pogue, 0},
    {"text_as_long_as_pattern_first_byte_differs", bytes_at(14, 1, bytes(pogue.begin() + 1,
                                                                          pogue.end())),
     14, pogue, -1},
    {"text_as_long_as_pattern_last_byte_differs", bytes_at(14, 0, bytes(pogue.begin(),
                                                                        pogue.end() - 1)),
     14, pogue, -1},
    {"pattern_longer_than_text", bytes_at(13, 0, pogue), 13, pogue, -1},
    {"absent", bytes(200, 0x90), 200, pogue, -1},
    // Last byte matches at every window but the rest never does: the shift of 74 is the whole
    // length, so a near-miss right before the real occurrence must not jump over it.
    {"near_miss_before_match", bytes_at(64, 3, bytes_at(28, 14, pogue, 0x74)), 64, pogue, 0},
    {"one_byte_pattern_at_end", bytes_at(10, 9, {0x41}), 10, {0x41}, 0},
    {"one_byte_pattern_absent", bytes(10, 0x90), 10, {0x41}, -1},
};

class find_pattern_cases : public testing::TestWithParam<search_case> {};

TEST_P(find_pattern_cases, gives_expected_result)
{
    const search_case& c = GetParam();
    // A copy of exactly text_length bytes: the address sanitizer catches any read past it.
    std::vector<uint8_t> text(c.text.begin(), c.text.begin() + c.text_length);
    EXPECT_EQ(find_pattern(text.data(), c.text_length, c.pattern.data(),
                           uint16_t(c.pattern.size())),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(find_pattern, find_pattern_cases, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(find_pattern, empty_or_too_long_pattern_reads_no_text)
{
    EXPECT_EQ(find_pattern(nullptr, 100, pogue.data(), 0), -1);
    EXPECT_EQ(find_pattern(nullptr, 13, pogue.data(), 14), -1);
    EXPECT_EQ(find_pattern(nullptr, 0, pogue.data(), 1), -1);
}

TEST(find_pattern, pattern_over_255_bytes_finds_nothing)
{
    std::vector<uint8_t> text(1000, 0x41);
    std::vector<uint8_t> pattern(256, 0x41);
    EXPECT_EQ(find_pattern(text.data(), 1000, pattern.data(), 256), -1);
}

TEST(build_shift_table, pogue_pattern)
{
    uint8_t shift[256];
    build_shift_table(pogue.data(), uint16_t(pogue.size()), shift);
    // Each value's last position among bytes 0..12, as 13 - position; 74 (only at 13) and
    // every absent value keep the default 14.
    uint8_t expected[256];
    std::fill(expected, expected + 256, 14);
    expected[0xA5] = 1;   // positions 1, 2, 12
    expected[0xFC] = 2;   // positions 0, 11
    expected[0x80] = 3;
    expected[0x21] = 4;
    expected[0xCD] = 5;
    expected[0xDA] = 6;   // positions 6, 7
    expected[0xB8] = 8;
    expected[0x5E] = 9;
    expected[0x5F] = 10;
    for (int value = 0; value < 256; value++)
        EXPECT_EQ(shift[value], expected[value]) << "byte " << std::hex << value;
}

// Against a plain search on texts from a three-letter alphabet, where partial matches and
// repeated bytes are common, at every length. Each text is a heap copy of its exact length.
TEST(find_pattern, agrees_with_plain_search)
{
    std::mt19937 random(77);
    for (int trial = 0; trial < 20000; trial++) {
        std::vector<uint8_t> text(1 + random() % 80), pattern(1 + random() % 8);
        for (uint8_t& b : text)
            b = uint8_t('a' + random() % 3);
        for (uint8_t& b : pattern)
            b = uint8_t('a' + random() % 3);
        bool plain = std::search(text.begin(), text.end(), pattern.begin(), pattern.end()) !=
                     text.end();
        ASSERT_EQ(find_pattern(text.data(), uint16_t(text.size()), pattern.data(),
                               uint16_t(pattern.size())),
                  plain ? 0 : -1)
            << "trial " << trial;
    }
}

}  // namespace
