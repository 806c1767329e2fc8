// The variant table search: worked cases, and equivalence with trying the ten entries one after
// another with find_pattern.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/engine.h"
#include "fixtures.h"

namespace {

// The plain definition: entries in table order, COM-only ones skipped for other files, count 16
// or less tries nothing, first find_pattern hit wins.
int reference_first_variant(const uint8_t* buffer, uint16_t count, int com_file)
{
    if (count <= 16)
        return -1;
    for (int e = 0; e < VARIANT_COUNT; e++) {
        const variant_entry& entry = variant_table[e];
        if (entry.com_only && !com_file)
            continue;
        if (find_pattern(buffer, count, entry.pattern, entry.length) == 0)
            return e;
    }
    return -1;
}

bytes pattern_of(int entry)
{
    const variant_entry& e = variant_table[entry];
    return bytes(e.pattern, e.pattern + e.length);
}

constexpr int pogue = 0, dedicated = 1, groove = 2, spawn = 4, plain_first = 8, plain_second = 9;

TEST(variant_table, names_order_and_com_only_entries)
{
    const char* names[VARIANT_COUNT] = {"Pogue",  "Dedicated", "Groove",     "CoffeeShop",
                                        "MtE-Spawn", "Questo", "CryptoLab", "Encroacher",
                                        "MtE-plain", "MtE-plain"};
    for (int e = 0; e < VARIANT_COUNT; e++) {
        EXPECT_STREQ(variant_table[e].name, names[e]);
        EXPECT_EQ(variant_table[e].com_only, e == dedicated || e == spawn) << e;
        EXPECT_EQ(variant_table[e].length, e == pogue ? 14 : 16) << e;
    }
    EXPECT_EQ(pattern_of(pogue), (bytes{0xFC, 0xA5, 0xA5, 0x5F, 0x5E, 0xB8, 0xDA, 0xDA, 0xCD,
                                        0x21, 0x80, 0xFC, 0xA5, 0x74}));
    EXPECT_EQ(pattern_of(plain_second), (bytes{0x06, 0x1F, 0x83, 0xC1, 0x16, 0xF7, 0xD9, 0x80,
                                               0xE1, 0xFE, 0x75, 0x02, 0x49, 0x49, 0x97, 0xA3}));
}

struct name_case {
    const char* name;
    const char* full_path;
    int com_file;
};

const name_case names[] = {
    {"com_file", "C:\\X.COM", 1},
    {"exe_file", "C:\\X.EXE", 0},
    {"com_file_in_directory_with_extension", "C:\\OLD.EXE\\X.COM", 1},
    {"exe_file_in_directory_named_com", "C:\\TOOLS.COM\\Y.EXE", 0},
    {"first_dot_decides", "C:\\A.EXE.COM", 0},
    {"extension_only_needs_to_begin_with_c", "C:\\X.CXE", 1},
    {"no_dot", "C:\\NOEXT", 0},
    {"dot_at_end", "C:\\X.", 0},
    {"forward_slash_is_no_separator", "C:/DIR.EXE\\X.COM", 1},
    {"forward_slash_only", "C:/DIR.EXE/X.COM", 0},
};

class is_com_file_name_cases : public testing::TestWithParam<name_case> {};

TEST_P(is_com_file_name_cases, gives_expected_result)
{
    EXPECT_EQ(is_com_file_name(GetParam().full_path), GetParam().com_file);
}

INSTANTIATE_TEST_SUITE_P(is_com_file_name, is_com_file_name_cases, testing::ValuesIn(names),
                         [](const auto& info) { return std::string(info.param.name); });

struct plant {
    int entry;
    size_t offset;
};

struct match_case {
    const char* name;
    std::vector<plant> plants;  // into 8192 bytes of NOP
    uint16_t count;
    int expected_com;  // entry found for a COM file, -1 for none
    int expected_exe;
};

const match_case matches[] = {
    {"pogue_at_start", {{pogue, 0}}, 8192, pogue, pogue},
    {"dedicated_only_for_com", {{dedicated, 300}}, 8192, dedicated, -1},
    {"exe_goes_on_to_groove_after_dedicated", {{dedicated, 300}, {groove, 600}}, 8192, dedicated,
     groove},
    {"groove_before_pogue_reports_pogue", {{groove, 100}, {pogue, 5000}}, 8192, pogue, pogue},
    {"spawn_only_for_com", {{spawn, 40}}, 8192, spawn, -1},
    {"second_plain_pattern", {{plain_second, 4000}}, 8192, plain_second, plain_second},
    {"both_plain_patterns", {{plain_second, 10}, {plain_first, 4000}}, 8192, plain_first,
     plain_first},
    {"count_17_pogue_at_start", {{pogue, 0}}, 17, pogue, pogue},
    {"count_16_pogue_at_start", {{pogue, 0}}, 16, -1, -1},
    {"ends_at_last_counted_byte", {{groove, 8192 - 16}}, 8192, groove, groove},
    {"ends_at_last_counted_byte_short_region", {{groove, 84}}, 100, groove, groove},
    {"needs_a_byte_past_count", {{groove, 85}}, 100, -1, -1},
    {"nothing_planted", {}, 8192, -1, -1},
};

class find_first_variant_cases : public testing::TestWithParam<match_case> {};

TEST_P(find_first_variant_cases, gives_expected_entry)
{
    const match_case& c = GetParam();
    std::vector<uint8_t> buffer(SCAN_BUFFER_BYTES, 0x90);
    for (const plant& p : c.plants) {
        bytes pattern = pattern_of(p.entry);
        memcpy(buffer.data() + p.offset, pattern.data(), pattern.size());
    }
    EXPECT_EQ(find_first_variant(buffer.data(), c.count, 1), c.expected_com);
    EXPECT_EQ(find_first_variant(buffer.data(), c.count, 0), c.expected_exe);
    EXPECT_EQ(reference_first_variant(buffer.data(), c.count, 1), c.expected_com);
    EXPECT_EQ(reference_first_variant(buffer.data(), c.count, 0), c.expected_exe);
}

INSTANTIATE_TEST_SUITE_P(find_first_variant, find_first_variant_cases, testing::ValuesIn(matches),
                         [](const auto& info) { return std::string(info.param.name); });

void expect_same_answer(const std::vector<uint8_t>& buffer, uint16_t count, const char* what)
{
    for (int com_file = 0; com_file < 2; com_file++)
        ASSERT_EQ(find_first_variant(buffer.data(), count, com_file),
                  reference_first_variant(buffer.data(), count, com_file))
            << what << ", count " << count << ", com " << com_file;
}

// Every entry at every offset where it fits in a full region of random bytes, and at the last
// offset that fits for many shorter counts; also one byte short of fitting.
TEST(find_first_variant, same_answer_as_ten_searches_at_every_offset)
{
    std::mt19937 random(2024);
    std::vector<uint8_t> region(SCAN_BUFFER_BYTES);
    for (uint8_t& b : region)
        b = uint8_t(random());
    for (int e = 0; e < VARIANT_COUNT; e++) {
        bytes pattern = pattern_of(e);
        for (size_t offset = 0; offset + pattern.size() <= region.size(); offset++) {
            std::vector<uint8_t> buffer = region;
            memcpy(buffer.data() + offset, pattern.data(), pattern.size());
            expect_same_answer(buffer, SCAN_BUFFER_BYTES, variant_table[e].name);
            // The same plant at the end of a shorter count, and with the count one byte short:
            // every 7th offset (7 and the filter's stride of 13 share no factor, so every
            // alignment of count and plant occurs) and the last 100.
            if (offset % 7 == 0 || offset + pattern.size() + 100 > region.size()) {
                uint16_t fits = uint16_t(offset + pattern.size());
                expect_same_answer(buffer, fits, "ending at count");
                expect_same_answer(buffer, uint16_t(fits - 1), "one byte past count");
            }
            if (HasFatalFailure())
                return;
        }
    }
}

// Pairs of patterns, overlapping ones included, near-misses (one byte changed) and regions made
// of the patterns' own bytes, at random offsets and counts that favour the edges.
TEST(find_first_variant, same_answer_as_ten_searches_on_random_regions)
{
    std::mt19937 random(99);
    std::vector<uint8_t> pattern_bytes;
    for (int e = 0; e < VARIANT_COUNT; e++) {
        bytes p = pattern_of(e);
        pattern_bytes.insert(pattern_bytes.end(), p.begin(), p.end());
    }
    for (int trial = 0; trial < 8000; trial++) {
        std::vector<uint8_t> buffer(SCAN_BUFFER_BYTES);
        bool pattern_alphabet = trial % 4 == 0;
        for (uint8_t& b : buffer)
            b = pattern_alphabet ? pattern_bytes[random() % pattern_bytes.size()]
                                 : uint8_t(random());
        uint16_t count;
        switch (trial % 5) {
        case 0: count = SCAN_BUFFER_BYTES; break;
        case 1: count = uint16_t(14 + random() % 8); break;
        default: count = uint16_t(random() % (SCAN_BUFFER_BYTES + 1)); break;
        }
        int plants = int(random() % 4);
        for (int i = 0; i < plants; i++) {
            bytes pattern = pattern_of(int(random() % VARIANT_COUNT));
            size_t limit = count > pattern.size() ? count - pattern.size() : 0;
            size_t offset;
            switch (random() % 3) {
            case 0: offset = limit; break;                 // ends at the last counted byte
            case 1: offset = limit + 1; break;             // needs one byte past the count
            default: offset = random() % (limit + 1); break;
            }
            if (random() % 3 == 0)
                pattern[random() % pattern.size()] ^= uint8_t(1 + random() % 255);  // near-miss
            for (size_t j = 0; j < pattern.size() && offset + j < buffer.size(); j++)
                buffer[offset + j] = pattern[j];
        }
        expect_same_answer(buffer, count, "random region");
        if (HasFatalFailure())
            return;
    }
}

// After the wipe the patterns are zeros; the search still gives the plain definition's answer
// (a run of zeros now matches). Run in a child so the wiped table stays out of the other tests.
TEST(find_first_variant, same_answer_after_wipe)
{
    EXPECT_EXIT(
        {
            std::vector<uint8_t> buffer(SCAN_BUFFER_BYTES, 0x90);
            // Build the filter from the real patterns first, then wipe.
            int before = find_first_variant(buffer.data(), SCAN_BUFFER_BYTES, 1);
            memset(scan.buffer, 0xAA, sizeof scan.buffer);
            wipe_engine_data();
            int zero_patterns = 1;
            for (const variant_entry& e : variant_table)
                for (uint8_t b : e.pattern)
                    zero_patterns &= b == 0;
            memset(buffer.data() + 3000, 0, 16);
            int after = find_first_variant(buffer.data(), SCAN_BUFFER_BYTES, 1);
            int reference = reference_first_variant(buffer.data(), SCAN_BUFFER_BYTES, 1);
            int scan_zero = 1;
            for (uint8_t b : scan.buffer)
                scan_zero &= b == 0;
            exit(before == -1 && zero_patterns && scan_zero && after == reference && after == 0
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
