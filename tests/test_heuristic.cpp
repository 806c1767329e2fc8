// looks_like_mte_decryptor: loop shapes in harmless bytes, each with the answer it must give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/engine.h"
#include "fixtures.h"

namespace {

bytes with(bytes base, size_t position, uint8_t value)
{
    base[position] = value;
    return base;
}

bytes concat(const bytes& a, const bytes& b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A loop of 119 bytes closed by 75 89: the displacement 89 is itself a decrypting opcode, and
// its ModR/M is the byte after it.
bytes loop_closed_by_89(uint8_t byte_after)
{
    bytes out(121, 0x90);
    out[0] = 0xB8;  // MOV AX,imm16: key AX
    out[1] = 0x00;
    out[2] = 0x00;
    out[117] = 0x75;
    out[118] = 0x89;  // k = 256 - 89h = 119, target 117 + 2 - 119 = 0
    out[119] = byte_after;
    out[120] = 0x00;
    return out;
}

struct heuristic_case {
    const char* name;
    bytes content;  // copied to offset `at` of a zeroed 8192-byte buffer
    size_t at;
    uint16_t count;
    int expected;
};

const heuristic_case cases[] = {
    {"loop_of_15_bytes", loop15, 0, 15, 1},
    {"loop_of_15_bytes_in_full_region", loop15, 0, 8192, 1},
    {"store_names_cx_not_key_ax", with(loop15, 8, 0x8F), 0, 8192, 0},
    {"displacement_f8_loop_too_short", with(loop15, 14, 0xF8), 0, 8192, 0},
    {"shortest_loop_of_9_bytes", {0xB8, 0x00, 0x00, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 1},
    {"immediate_key_cx_matches_reg_cx", {0xB9, 0x00, 0x00, 0x31, 0x8C, 0x00, 0x00, 0x75, 0xF7},
     0, 9, 1},
    {"immediate_key_cx_against_reg_ax", {0xB9, 0x00, 0x00, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7},
     0, 9, 0},
    {"loading_89_84_matches_alone", {0x89, 0x84, 0x00, 0x10, 0x90, 0x90, 0x90, 0x75, 0xF7}, 0, 9,
     1},
    {"loading_89_8c_matches_alone", {0x89, 0x8C, 0x00, 0x10, 0x90, 0x90, 0x90, 0x75, 0xF7}, 0, 9,
     1},
    {"loading_8b_84_without_decrypting_op",
     {0x8B, 0x84, 0x00, 0x10, 0x90, 0x90, 0x90, 0x75, 0xF7}, 0, 9, 0},
    {"target_not_a_mov", {0x90, 0x90, 0x90, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 0},
    {"cs_prefix_skipped", concat({0x2E}, with(loop15, 14, 0xF0)), 0, 8192, 1},
    {"two_prefixes_only_one_skipped", concat({0x2E, 0x2E}, with(loop15, 14, 0xEF)), 0, 8192, 0},
    {"prefixed_loop_of_9_bytes", {0x2E, 0x8B, 0x04, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 1},
    {"prefix_es", {0x26, 0x8B, 0x04, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 1},
    {"prefix_ds", {0x3E, 0x8B, 0x04, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 1},
    {"prefix_ss", {0x36, 0x8B, 0x04, 0x31, 0x84, 0x00, 0x00, 0x75, 0xF7}, 0, 9, 1},
    {"target_before_buffer_then_loop", concat({0x90, 0x90, 0x90, 0x75, 0xF0}, loop15), 0, 8192, 1},
    {"forward_jnz_then_loop", concat({0x75, 0x10}, loop15), 0, 8192, 1},
    // The 75 at 12 has the displacement 75 (a forward jump); the search resumes at 13, the
    // displacement byte itself, which closes the loop.
    {"displacement_byte_is_the_closing_jnz", with(loop15, 12, 0x75), 0, 8192, 1},
    {"jnz_at_255_count_256", loop15, 242, 256, 1},
    {"jnz_at_255_count_8192", loop15, 242, 8192, 1},
    {"jnz_at_255_count_255", loop15, 242, 255, 0},
    {"jnz_at_256_count_8192", loop15, 243, 8192, 0},
    {"displacement_89_with_modrm_after_it", loop_closed_by_89(0x84), 0, 8192, 1},
    {"displacement_89_with_other_reg_after_it", loop_closed_by_89(0x8C), 0, 8192, 0},
    {"no_jnz_at_all", bytes(300, 0x90), 0, 8192, 0},
};

class looks_like_mte_decryptor_cases : public testing::TestWithParam<heuristic_case> {};

TEST_P(looks_like_mte_decryptor_cases, gives_expected_result)
{
    const heuristic_case& c = GetParam();
    static uint8_t buffer[SCAN_BUFFER_BYTES];
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer + c.at, c.content.data(), c.content.size());
    EXPECT_EQ(looks_like_mte_decryptor(buffer, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(looks_like_mte_decryptor, looks_like_mte_decryptor_cases,
                         testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(looks_like_mte_decryptor, count_zero_reads_nothing)
{
    EXPECT_EQ(looks_like_mte_decryptor(nullptr, 0), 0);
}

// With count 14 only the loop's first 14 bytes belong to this file; the displacement at 14 is
// whatever the buffer holds from an earlier one.
TEST(looks_like_mte_decryptor, stale_byte_past_count_is_read)
{
    struct {
        uint8_t stale;
        int expected;
    } rows[] = {{0xF1, 1}, {0x00, 0}};
    for (const auto& row : rows) {
        uint8_t buffer[SCAN_BUFFER_BYTES] = {};
        memcpy(buffer, loop15.data(), 14);
        buffer[14] = row.stale;
        EXPECT_EQ(looks_like_mte_decryptor(buffer, 14), row.expected) << int(row.stale);
    }
}

// A buffer of exactly 258 bytes on the heap: any read past position 257 is caught by the
// address sanitizer. Bytes are drawn from the values the test reacts to, so long body scans
// and reads at the window's edge happen often.
TEST(looks_like_mte_decryptor, reads_no_further_than_position_257)
{
    const uint8_t alphabet[] = {0x75, 0x89, 0x87, 0x33, 0x8B, 0xB8, 0x2E, 0x84,
                                0x8C, 0x80, 0xF7, 0x90, 0x00, 0xFF};
    std::mt19937 random(1234);
    int found = 0;
    for (int trial = 0; trial < 20000; trial++) {
        std::vector<uint8_t> buffer(258);
        for (uint8_t& b : buffer)
            b = alphabet[random() % sizeof alphabet];
        if (trial % 2)
            buffer[255] = 0x75;
        uint16_t count = trial % 3 == 0 ? 8192 : uint16_t(1 + random() % 258);
        found += looks_like_mte_decryptor(buffer.data(), count);
    }
    EXPECT_GT(found, 0);  // the alphabet does make loops
    std::vector<uint8_t> edge = loop_closed_by_89(0x84);
    edge.insert(edge.begin(), 138, 0x90);
    ASSERT_EQ(edge.size(), 259u);
    edge.pop_back();  // the loop's 75 at 255, its 89 at 256 and its ModR/M at 257 ends the buffer
    EXPECT_EQ(looks_like_mte_decryptor(edge.data(), 8192), 1);
}

}  // namespace
