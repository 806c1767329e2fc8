// The entry region readers over files on a mounted drive, and exe_entry_offset.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "engine/engine.h"
#include "fixtures.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"

namespace {

// The entry point lies at (header paragraphs + CS) * 16 + IP from the start of the file. Header
// and CS are added as signed values, IP is unsigned, and the sum needs 32 bits.
TEST(exe_entry_offset, signed_exact_arithmetic)
{
    struct row {
        const char* name;
        int16_t header_paragraphs;
        int16_t initial_cs;
        uint16_t initial_ip;
        int32_t expected;
    };
    // In "plain", 0x20 + 0x10 = 0x30 paragraphs make 0x300 bytes, and IP 0x10 gives 0x310. CS
    // 0xFFF0 counts as -16, so 0x10 paragraphs plus IP 0x100 give 0x200, the end of the header. CS
    // 0x8000 counts as -32768 and takes the result below zero. Two times 0x1000 paragraphs give
    // 0x20000, which a 16-bit product would lose.
    const row rows[] = {
        {"plain", 0x20, 0x10, 0x10, 0x310},
        {"cs_fff0_points_at_header_end", 0x20, int16_t(0xFFF0), 0x100, 0x200},
        {"cs_8000_below_the_file", 0x20, int16_t(0x8000), 0, (0x20 - 0x8000) * 16},
        {"sum_8192_paragraphs_keeps_every_bit", 0x1000, 0x1000, 4, 0x20004},
        {"largest", 0x7FFF, 0x7FFF, 0xFFFF, 0xFFFE * 16 + 0xFFFF},
        {"ip_is_unsigned", 0, 0, 0xFFFF, 0xFFFF},
    };
    for (const row& r : rows)
        EXPECT_EQ(exe_entry_offset(r.header_paragraphs, r.initial_cs, r.initial_ip), r.expected)
            << r.name;
}

// Every byte from 32 on tells its own position, so the region's first bytes show where it was
// read from. The head (first 32 bytes) is NOP unless the case sets it.
bytes program(size_t size, const bytes& head)
{
    bytes out(size);
    // The multiple of 7 repeats after 256 bytes; the two shifted terms change it for each 256-byte
    // and each 64 KB block, so a region read exactly 256 or 65536 bytes off does not match.
    for (size_t i = 0; i < size; i++)
        out[i] = uint8_t((i * 7) ^ (i >> 8) ^ (i >> 16));
    // The NOPs go over the pattern and the case's own bytes go over the NOPs, so a jump or call in
    // the head can only come from the case. The order of the three loops matters, and each stops
    // at size for files shorter than 32 bytes.
    for (size_t i = 0; i < 32 && i < size; i++)
        out[i] = 0x90;
    for (size_t i = 0; i < head.size() && i < size; i++)
        out[i] = head[i];
    return out;
}

// A 28-byte EXE header: signature, header paragraphs, checksum, IP, CS.
bytes exe_header(uint16_t signature, uint16_t paragraphs, uint16_t cs, uint16_t ip,
                 uint16_t checksum = 0)
{
    bytes h(28, 0);
    // Words are stored low byte first, as in a real EXE header: checksum 0x0FBA becomes the bytes
    // BA 0F at offsets 18 and 19.
    auto put = [&h](int at, uint16_t w) {
        h[at] = uint8_t(w);
        h[at + 1] = uint8_t(w >> 8);
    };
    put(0, signature);
    put(8, paragraphs);
    put(18, checksum);
    put(20, ip);
    put(22, cs);
    return h;
}

// Stored low byte first, 0x5A4D puts "MZ" at the start of the file and 0x4D5A puts "ZM" there.
constexpr uint16_t mz = 0x5A4D, zm = 0x4D5A;
// The two -1 constants belong to different fields of a case: no_region to region_offset,
// actual_size to listed_size.
constexpr int32_t no_region = -1;
constexpr int32_t actual_size = -1;

struct reader_case {
    const char* name;
    bytes content;
    int32_t listed_size;    // the size the walk passes; actual_size for the file's own
    int32_t region_offset;  // where the region must come from, or no_region for -1
    const char* message;    // screen text the reader leaves (rows, joined by '\n')
};

std::string screen_text()
{
    std::string text;
    // Rows and columns count from 1.
    for (int row = 1; row <= SCREEN_ROWS; row++) {
        std::string line;
        for (int column = 1; column <= SCREEN_COLUMNS; column++)
            line += char(console_cell_at(row, column).character);
        // Only trailing blanks go, so the leading space of a message stays and must be in the
        // expected text. On a blank row the search gives npos, npos + 1 is 0, and the whole row is
        // erased and then skipped.
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty())
            text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// What the verdict shows after a failed read: the reader's message, when it left one.
void show_read_message(int result)
{
    // A failed read may leave no message: an EXE without a signature, or an entry offset past the
    // listed size, gives -1 and a blank screen.
    if (result != 0 && scan.read_message != nullptr)
        console_write(scan.read_message);
}

class reader_test : public testing::Test {
protected:
    // The host directory behind drive D. It is a member, so it outlives TearDown, which resets the
    // DOS file state first.
    temp_dir dir;
    void SetUp() override
    {
        console_reset_for_test(TEXT_MODE_C80);
        dos_files_reset();
        // Drive 3 is D, counting from A as 0. The drive must be mounted before it is selected, and
        // the change to its root lets the tests pass bare names such as PROG.COM to the readers.
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(3), 0);
        ASSERT_EQ(dos_change_directory("D:\\"), 0);
        memset(&scan, 0, sizeof scan);
    }
    void TearDown() override { dos_files_reset(); }

    // Writes the case's file, runs one reader on it and compares result, message, count and bytes.
    // scan.read_message is not cleared between cases, so a reader that fails silently must itself
    // drop the message of the case before.
    void check(const reader_case& c, int exe)
    {
        SCOPED_TRACE(c.name);
        console_reset_for_test(TEXT_MODE_C80);
        const char* name = exe ? "PROG.EXE" : "PROG.COM";
        write_file(dir / name, c.content);
        int32_t size = c.listed_size == actual_size ? int32_t(c.content.size()) : c.listed_size;
        // A known filler shows how far the reader wrote: the byte just after the region must still
        // be 0xEE.
        memset(scan.buffer, 0xEE, sizeof scan.buffer);
        uint16_t count = 1234;
        int result = exe ? read_exe_region(name, size, scan.buffer, &count)
                         : read_com_region(name, size, scan.buffer, &count);
        EXPECT_EQ(screen_text(), "");  // the reader itself prints nothing
        show_read_message(result);
        EXPECT_EQ(screen_text(), c.message);
        // A failed case ends here; the count and the buffer are not checked, and -1 must not reach
        // the size_t arithmetic below.
        if (c.region_offset == no_region) {
            EXPECT_EQ(result, -1);
            return;
        }
        // A failed ASSERT leaves only check(), so the loop in the test still goes on to the
        // remaining cases.
        ASSERT_EQ(result, 0);
        // The count is bound by the real file, not by the listed size: 1000 bytes read from 0x310
        // (784) leave 216, though 1024 were listed.
        size_t expected_count =
            std::min<size_t>(SCAN_BUFFER_BYTES, c.content.size() - size_t(c.region_offset));
        ASSERT_EQ(count, expected_count);
        EXPECT_EQ(memcmp(scan.buffer, c.content.data() + c.region_offset, count), 0);
        if (count < SCAN_BUFFER_BYTES) {
            EXPECT_EQ(scan.buffer[count], 0xEE);  // bytes past the count are left alone
        }
    }
};

// A near jump or call at position p leads to p + 3 + displacement, kept to 16 bits: E9 FD 01 at 0
// gives 3 + 0x1FD = 0x200, and E9 F6 FF at 10 wraps to 3. A short jump counts only at 0 and its
// displacement is unsigned, so EB FE gives 2 + 254 = 256. A target past the listed size is
// rejected and the search goes on, ending at 0 if nothing fits. A target equal to the size is
// accepted, and then the second read fails.
const reader_case com_cases[] = {
    {"near_jmp_e9_fd_01", program(2048, {0xE9, 0xFD, 0x01}), actual_size, 0x200, ""},
    {"short_jmp_eb_3c", program(2048, {0xEB, 0x3C}), actual_size, 0x3E, ""},
    {"short_jmp_eb_fe_is_forward", program(2048, {0xEB, 0xFE}), actual_size, 256, ""},
    {"short_jmp_past_size_rejected", program(200, {0xEB, 0xFE}), actual_size, 0, ""},
    {"call_after_nops", program(2048, {0x90, 0x90, 0xE8, 0x10, 0x00}), actual_size, 0x15, ""},
    {"jmp_past_end_rejected_then_call",
     program(2048, {0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0x00, 0x70, 0x90, 0xE8, 0x00, 0x01}),
     actual_size, 0x10C, ""},
    {"call_byte_inside_mov_operand", program(2048, {0xB8, 0xE8, 0x10, 0x00}), actual_size, 0x14,
     ""},
    {"short_jmp_wins_over_later_jmp", program(2048, {0xEB, 0x10, 0x90, 0x90, 0xE9, 0x00, 0x01}),
     actual_size, 0x12, ""},
    {"short_jmp_counts_only_at_0", program(2048, {0x90, 0xEB, 0x10}), actual_size, 0, ""},
    {"backward_jmp_wraps_to_3",
     program(2048, {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0xF6, 0xFF}),
     actual_size, 3, ""},
    {"jmp_before_file_start_wraps_past_small_file", program(2048, {0xE9, 0xF0, 0xFF}),
     actual_size, 0, ""},
    {"jmp_before_file_start_wraps_inside_large_file", program(65600, {0xE9, 0xF0, 0xFF}),
     actual_size, 65523, ""},
    {"jmp_at_28_uses_bytes_29_and_30", program(2048, bytes_at(31, 28, {0xE9, 0x00, 0x01})),
     actual_size, 28 + 3 + 0x100, ""},
    {"call_at_28", program(2048, bytes_at(31, 28, {0xE8, 0x00, 0x01})), actual_size,
     28 + 3 + 0x100, ""},
    {"jmp_at_29_never_tried", program(2048, bytes_at(32, 29, {0xE9, 0x00, 0x01})), actual_size,
     0, ""},
    {"no_jump_starts_at_0", program(2048, {}), actual_size, 0, ""},
    {"mz_header_read_by_com_rules", program(2048, exe_header(mz, 0x20, 0x10, 0x10)), actual_size,
     0, ""},
    {"offset_equal_to_size", program(2048, {0xE9, 0xFD, 0x07}), actual_size, no_region,
     " 2. Error reading file."},
    {"listed_size_larger_than_file", program(2048, {0xE9, 0xFD, 0x0F}), 8192, no_region,
     " 2. Error reading file."},
    {"head_shorter_than_32_bytes", program(31, {}), actual_size, no_region,
     " 1. Error reading file."},
    {"empty_file", {}, 2048, no_region, " 1. Error reading file."},
};

TEST_F(reader_test, read_com_region_cases)
{
    for (const reader_case& c : com_cases)
        check(c, 0);
}

// An offset equal to the size, (0x20 + 0xE0) * 16 = 4096, fails with a message, while one byte
// more fails silently. A negative offset also gives the message. In "file_shorter_than_listed" the
// offset 0xA0 * 16 = 2560 passes the listed 8192 but lies beyond the real 2048 bytes.
const reader_case exe_cases[] = {
    {"mz_header", program(4096, exe_header(mz, 0x20, 0x10, 0x10)), actual_size, 0x310, ""},
    {"zm_header", program(4096, exe_header(zm, 0x20, 0x10, 0x10)), actual_size, 0x310, ""},
    {"cs_fff0_region_after_header", program(4096, exe_header(mz, 0x20, 0xFFF0, 0x100)),
     actual_size, 0x200, ""},
    {"offset_128k_and_more", program(0x20000 + 300, exe_header(mz, 0x1000, 0x1000, 4)),
     actual_size, 0x20004, ""},
    {"region_cut_by_end_of_file", program(1000, exe_header(mz, 0x20, 0x10, 0x10)), 0x400, 0x310,
     ""},
    {"cs_8000_negative_offset", program(4096, exe_header(mz, 0x20, 0x8000, 0)), actual_size,
     no_region, " Error reading file."},
    {"offset_equal_to_size", program(4096, exe_header(mz, 0x20, 0xE0, 0)), actual_size, no_region,
     " Error reading file."},
    {"offset_past_size", program(4096, exe_header(mz, 0x20, 0xE0, 1)), actual_size, no_region,
     ""},
    {"file_shorter_than_listed", program(2048, exe_header(mz, 0x20, 0x80, 0)), 8192, no_region,
     " Error reading file."},
    {"no_exe_signature", program(4096, exe_header(0x9090, 0x20, 0x10, 0x10)), actual_size,
     no_region, ""},
    {"header_shorter_than_28_bytes", bytes_at(27, 0, exe_header(mz, 0x20, 0x10, 0x10)),
     actual_size, no_region, " Error reading EXE header."},
};

TEST_F(reader_test, read_exe_region_cases)
{
    for (const reader_case& c : exe_cases)
        check(c, 1);
}

TEST_F(reader_test, missing_file_or_directory_cannot_be_opened)
{
    // A directory with a program's name must fail just as a missing file does.
    ASSERT_EQ(mkdir((dir / "SUB.COM").c_str(), 0755), 0);
    struct row {
        const char* name;
        int exe;
    } rows[] = {{"NONE.COM", 0}, {"NONE.EXE", 1}, {"SUB.COM", 0}};
    for (const row& r : rows) {
        console_reset_for_test(TEXT_MODE_C80);
        uint16_t count = 0;
        int result = r.exe ? read_exe_region(r.name, 4096, scan.buffer, &count)
                           : read_com_region(r.name, 4096, scan.buffer, &count);
        show_read_message(result);
        EXPECT_EQ(result, -1) << r.name;
        EXPECT_EQ(screen_text(), " Error opening file.") << r.name;
    }
}

TEST_F(reader_test, unreadable_file_cannot_be_opened)
{
    write_file(dir / "LOCKED.COM", program(2048, {}));
    ASSERT_EQ(chmod((dir / "LOCKED.COM").c_str(), 0), 0);
    // Mode 0 does not stop root, so the read has to run unprivileged. The lambda folds result and
    // screen text into one status, 0 when both are as expected, and the test checks that status
    // outside.
    int status = run_unprivileged([] {
        console_reset_for_test(TEXT_MODE_C80);
        uint16_t count = 0;
        int result = read_com_region("LOCKED.COM", 2048, scan.buffer, &count);
        show_read_message(result);
        return result == -1 && screen_text() == " Error opening file." ? 0 : 1;
    });
    if (status < 0)
        GTEST_SKIP() << "cannot drop root privileges to test permissions";
    EXPECT_EQ(status, 0);
}

// The COM reader sets or clears both markers; the EXE reader changes only the groove marker and
// leaves the pogue marker as it was.
struct marker_case {
    const char* name;
    bytes content;
    int exe;
    int pogue_before;
    int pogue_after;
    int groove_after;
};

// The 20-byte file holds both patterns, yet its head is below 32 bytes, so both markers end at 0.
// For an EXE the checksum word 0x0FBA decides the groove marker, even when the signature is wrong
// and the read fails.
const marker_case marker_cases[] = {
    {"com_neither", program(2048, {}), 0, 1, 0, 0},
    {"com_pogue", program(2048, {0x4D, 0xE9, 0x00, 0x01}), 0, 0, 1, 0},
    {"com_groove", program(2048, {0x90, 0x90, 0x90, 0x90, 0xBA, 0x0F}), 0, 0, 0, 1},
    {"com_both", program(2048, {0x4D, 0xE9, 0x00, 0x01, 0xBA, 0x0F}), 0, 0, 1, 1},
    {"com_short_head_clears_both", program(20, {0x4D, 0xE9, 0x00, 0x01, 0xBA, 0x0F}), 0, 1, 0, 0},
    {"exe_checksum_0fba", program(4096, exe_header(mz, 0x20, 0x10, 0x10, 0x0FBA)), 1, 0, 0, 1},
    {"exe_keeps_pogue_marker", program(4096, exe_header(mz, 0x20, 0x10, 0x10)), 1, 1, 1, 0},
    {"exe_groove_set_before_signature_test", program(4096, exe_header(0, 0x20, 0x10, 0x10, 0x0FBA)),
     1, 0, 0, 1},
};

TEST_F(reader_test, markers)
{
    for (const marker_case& c : marker_cases) {
        const char* name = c.exe ? "MARK.EXE" : "MARK.COM";
        write_file(dir / name, c.content);
        scan.pogue_marker = c.pogue_before;
        // Starting from 1 means an expected 0 proves that the reader cleared the marker.
        scan.groove_marker = 1;
        uint16_t count = 0;
        // The return values are ignored because some cases are meant to fail and only the markers
        // matter here.
        if (c.exe)
            read_exe_region(name, int32_t(c.content.size()), scan.buffer, &count);
        else
            read_com_region(name, int32_t(c.content.size()), scan.buffer, &count);
        EXPECT_EQ(scan.pogue_marker, c.pogue_after) << c.name;
        EXPECT_EQ(scan.groove_marker, c.groove_after) << c.name;
    }
}

}  // namespace
