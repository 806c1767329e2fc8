// scan_com_file and scan_exe_file (the engine's verdict, a value) and scan_one (the run's meeting
// point for one candidate): name on screen, report and zoo lines, counters.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "engine/engine.h"
#include "fixtures.h"
#include "output/report.h"
#include "output/scan_line.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/run_state.h"
#include "run/scan_one.h"
#include "run/walk.h"

namespace {

bytes pattern(int entry)
{
    return bytes(variant_table[entry].pattern,
                 variant_table[entry].pattern + variant_table[entry].length);
}

constexpr int pogue = 0, dedicated = 1, groove = 2, plain_second = 9;

// A 4 KB COM file of NOPs: head bytes, then the region at offset 0x100 (E9 at 1 jumps there
// when the head asks for it) holding the given pieces.
struct piece {
    size_t offset;  // within the region
    bytes content;
};

bytes com_file(const bytes& head, const std::vector<piece>& region)
{
    bytes out(4096, 0x90);
    for (size_t i = 0; i < head.size(); i++)
        out[i] = head[i];
    for (const piece& p : region)
        for (size_t i = 0; i < p.content.size(); i++)
            out[0x100 + p.offset + i] = p.content[i];
    return out;
}

// Heads that reach the region at 0x100 with each marker state.
const bytes head_plain = {0xE9, 0xFD, 0x00};                    // JMP 100h
const bytes head_pogue = {0x4D, 0xE9, 0xFC, 0x00};              // M, JMP 100h
const bytes head_groove = {0xE9, 0xFD, 0x00, 0x90, 0xBA, 0x0F};  // JMP 100h, bytes 4,5 BA 0F
const bytes head_both = {0x4D, 0xE9, 0xFC, 0x00, 0xBA, 0x0F};

// A 4 KB EXE file: MZ header of 16 paragraphs, entry at 100h, the checksum word given.
bytes exe_file(uint16_t checksum, const std::vector<piece>& region)
{
    bytes out = com_file({}, region);
    bytes header = {0x4D, 0x5A, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    uint8_t(checksum), uint8_t(checksum >> 8), 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < header.size(); i++)
        out[i] = header[i];
    return out;
}

enum kind { com, exe };

struct verdict_case {
    const char* name;
    kind scan;
    const char* full_path;  // what the walk put in its full path buffer
    bytes content;          // of the file opened, "PROG.COM" or "PROG.EXE"; empty: no file
    int pogue_before;       // marker left by an earlier COM read
    int verdict;
    const char* screen_end;  // what follows the path on the scan line, or "" for none
    const char* report_tag;  // nullptr: no report line
    const char* zoo_tag;     // nullptr: no zoo line
    int errors;
    int infected_lines;
};

const verdict_case cases[] = {
    {"com_heuristic_both_markers_groove_wins", com, "D:\\PROG.COM",
     com_file(head_both, {{0, loop15}}), 0, 1, "MtE (Groove)", "MtE (Groove)", nullptr, 0, 1},
    {"com_heuristic_groove_marker", com, "D:\\PROG.COM", com_file(head_groove, {{0, loop15}}), 0,
     1, "MtE (Groove)", "MtE (Groove)", nullptr, 0, 1},
    {"com_heuristic_pogue_marker", com, "D:\\PROG.COM", com_file(head_pogue, {{0, loop15}}), 0, 1,
     "MtE (Pogue)", "MtE (Pogue)", nullptr, 0, 1},
    {"com_heuristic_no_marker", com, "D:\\PROG.COM", com_file(head_plain, {{0, loop15}}), 0, 1,
     "MtE", "MtE ", nullptr, 0, 1},
    {"exe_heuristic_checksum_0fba", exe, "D:\\PROG.EXE", exe_file(0x0FBA, {{0, loop15}}), 0, 1,
     "MtE (Groove)", "MtE (Groove)", nullptr, 0, 1},
    {"exe_heuristic_ignores_pogue_marker", exe, "D:\\PROG.EXE", exe_file(0, {{0, loop15}}), 1, 1,
     "MtE", "MtE ", nullptr, 0, 1},
    {"heuristic_and_variant_named_once", com, "D:\\PROG.COM",
     com_file(head_groove, {{0, loop15}, {200, pattern(pogue)}}), 0, 1, "Pogue", "Pogue",
     nullptr, 0, 1},
    {"variant_without_heuristic", exe, "D:\\PROG.EXE", exe_file(0, {{3000, pattern(groove)}}), 0,
     1, "Groove", "Groove", nullptr, 0, 1},
    {"groove_and_pogue_reports_pogue", exe, "D:\\PROG.EXE",
     exe_file(0, {{10, pattern(groove)}, {900, pattern(pogue)}}), 0, 1, "Pogue", "Pogue", nullptr,
     0, 1},
    {"dedicated_on_com", com, "D:\\PROG.COM", com_file(head_plain, {{50, pattern(dedicated)}}), 0,
     1, "Dedicated", "Dedicated", nullptr, 0, 1},
    {"dedicated_not_on_exe", exe, "D:\\PROG.EXE", exe_file(0, {{50, pattern(dedicated)}}), 0, 0,
     "", nullptr, "PASSED", 0, 0},
    {"dedicated_on_exe_goes_on_to_groove", exe, "D:\\PROG.EXE",
     exe_file(0, {{50, pattern(dedicated)}, {500, pattern(groove)}}), 0, 1, "Groove", "Groove",
     nullptr, 0, 1},
    {"com_in_directory_with_extension", com, "C:\\OLD.EXE\\X.COM",
     com_file(head_plain, {{50, pattern(dedicated)}}), 0, 1, "Dedicated", "Dedicated", nullptr, 0,
     1},
    {"exe_in_directory_named_com", exe, "C:\\TOOLS.COM\\Y.EXE",
     exe_file(0, {{50, pattern(dedicated)}}), 0, 0, "", nullptr, "PASSED", 0, 0},
    {"second_plain_pattern", com, "D:\\PROG.COM",
     com_file(head_plain, {{7, pattern(plain_second)}}), 0, 1, "MtE-plain", "MtE-plain", nullptr,
     0, 1},
    // E9 at 0 leads to 4096 - 17 or 4096 - 16: a region of 17 or 16 bytes starting with Pogue.
    {"count_17_tries_variants", com, "D:\\PROG.COM",
     com_file({0xE9, 0xEC, 0x0F}, {{4096 - 17 - 0x100, pattern(pogue)}}), 0, 1, "Pogue", "Pogue",
     nullptr, 0, 1},
    {"count_16_tries_none", com, "D:\\PROG.COM",
     com_file({0xE9, 0xED, 0x0F}, {{4096 - 16 - 0x100, pattern(pogue)}}), 0, 0, "", nullptr,
     "PASSED", 0, 0},
    // The last 15 bytes of the file are the loop: the heuristic fires, no variant is tried.
    {"short_region_heuristic_only", com, "D:\\PROG.COM",
     com_file({0xE9, 0xEE, 0x0F}, {{4096 - 15 - 0x100, loop15}}), 0, 1, "MtE", "MtE ", nullptr,
     0, 1},
    {"clean_com", com, "D:\\PROG.COM", com_file(head_plain, {}), 0, 0, "", nullptr, "PASSED", 0,
     0},
    {"clean_exe", exe, "D:\\PROG.EXE", exe_file(0x0FBA, {}), 0, 0, "", nullptr, "PASSED", 0, 0},
    {"missing_file", com, "D:\\PROG.COM", {}, 0, 0, "", nullptr, "ERROR", 1, 0},
    {"exe_without_signature", exe, "D:\\PROG.EXE", com_file(head_plain, {{0, loop15}}), 0, 0, "",
     nullptr, "ERROR", 1, 0},
};

std::string row_text(int row)
{
    std::string line;
    for (int column = 1; column <= SCREEN_COLUMNS; column++)
        line += char(console_cell_at(row, column).character);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// The per-file lines of a report or zoo file: those that start with a drive letter.
std::vector<std::string> file_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 2 && line[1] == ':' && line[2] == '\\')
            lines.push_back(line);
    return lines;
}

std::vector<std::string> expected_lines(const char* path, const char* tag)
{
    if (!tag)
        return {};
    char line[256];
    snprintf(line, sizeof line, "%-64s  %s\r", path, tag);
    return {line};
}

class verdict_test : public testing::TestWithParam<verdict_case> {
protected:
    temp_dir dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        console_reset_for_test(TEXT_MODE_C80);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        run_state_reset();
        memset(&scan, 0, sizeof scan);
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(3), 0);
        ASSERT_EQ(dos_change_directory("D:\\"), 0);
    }
    void TearDown() override
    {
        close_report_files();
        dos_run_exit_hooks();
        dos_files_reset();
    }
};

TEST_P(verdict_test, names_counts_and_files)
{
    const verdict_case& c = GetParam();
    const char* name = c.scan == com ? "PROG.COM" : "PROG.EXE";
    if (!c.content.empty())
        write_file(dir / name, c.content);
    ASSERT_EQ(create_report_file("REP.TXT"), 0);
    ASSERT_EQ(create_zoo_file("ZOO.TXT"), 0);
    scan.pogue_marker = c.pogue_before;
    int32_t size = c.content.empty() ? 4096 : int32_t(c.content.size());
    // scan_one starts the scan line and ends it.
    int verdict = scan_one(c.full_path, name, size, c.scan == com ? CANDIDATE_COM : CANDIDATE_EXE);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(run_state.errors, c.errors);
    EXPECT_EQ(paging.infected_lines, c.infected_lines);
    EXPECT_EQ(run_state.infected, c.verdict);
    EXPECT_EQ(run_state.com_count + run_state.exe_count, 1);

    char start[128];
    snprintf(start, sizeof start, " %-60s  ", c.full_path);
    std::string line = start;
    if (*c.screen_end)
        line += std::string(" ") + c.screen_end;
    line.erase(line.find_last_not_of(' ') + 1);
    EXPECT_EQ(row_text(1), line);
    if (c.verdict == 1) {
        EXPECT_EQ(console_cursor_row(), 2);  // " NAME\r\n\n": the next line goes below
    } else if (c.errors == 0) {
        EXPECT_EQ(console_cursor_row(), 1);  // a clean line is overwritten by the next one
    }

    close_report_files();
    EXPECT_EQ(file_lines(read_file(dir / "REP.TXT")), expected_lines(c.full_path, c.report_tag));
    EXPECT_EQ(file_lines(read_file(dir / "ZOO.TXT")), expected_lines(c.full_path, c.zoo_tag));
}

// The engine alone: the same cases give the same verdict as a value, with nothing printed.
TEST_P(verdict_test, verdict_is_a_value)
{
    const verdict_case& c = GetParam();
    const char* name = c.scan == com ? "PROG.COM" : "PROG.EXE";
    if (!c.content.empty())
        write_file(dir / name, c.content);
    scan.pogue_marker = c.pogue_before;
    int32_t size = c.content.empty() ? 4096 : int32_t(c.content.size());
    file_verdict v{};
    int result = c.scan == com ? scan_com_file(name, size, &v) : scan_exe_file(name, size, &v);
    EXPECT_EQ(result, c.verdict);
    EXPECT_EQ(v.infected, c.verdict);
    if (c.report_tag) {
        ASSERT_NE(v.name, nullptr);
        EXPECT_STREQ(v.name, c.report_tag);
        EXPECT_TRUE(v.source == VERDICT_PATTERN || v.source == VERDICT_LOOP_SHAPE);
    } else {
        EXPECT_EQ(v.name, nullptr);
        EXPECT_EQ(v.source, c.errors ? VERDICT_READ_FAILED : VERDICT_CLEAN);
    }
    EXPECT_EQ(row_text(1), "");  // nothing on the screen
    EXPECT_EQ(run_state.errors + paging.infected_lines + run_state.infected, 0);
}

INSTANTIATE_TEST_SUITE_P(scan_file, verdict_test, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unreadable file whose reader prints a message: the path and the message stay, and the next
// line starts below them.
TEST_F(verdict_test, reader_message_stays_on_screen)
{
    EXPECT_EQ(scan_one("D:\\GONE.EXE", "GONE.EXE", 4096, CANDIDATE_EXE), 0);
    EXPECT_EQ(row_text(2), " Error opening file.");
    EXPECT_EQ(console_cursor_row(), 3);
    EXPECT_EQ(run_state.errors, 1);
}

// Files on and off: without report and zoo files nothing is written, and the verdict is the same.
TEST_F(verdict_test, report_and_zoo_off)
{
    write_file(dir / "PROG.COM", com_file(head_plain, {{0, loop15}}));
    EXPECT_EQ(scan_one("D:\\PROG.COM", "PROG.COM", 4096, CANDIDATE_COM), 1);
    EXPECT_EQ(report_files.report_on, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "REP.TXT"));
}

// Ctrl-C is seen at the next DOS service call, and its handler ends the run there. Whatever
// service call that is, a result that the screen already shows must already be in its file:
// the probe below stands in for the Ctrl-C handler at every call of one scan and checks that.
struct shown_result_probe {
    int row;                // screen row that shows the result
    std::string shown;      // text of that row once it is shown
    std::filesystem::path file;
    std::string line;       // the file's line for the result
    int calls = 0;
    int shown_but_missing = 0;
};
shown_result_probe* probe;

void probe_control_c()
{
    probe->calls++;
    if (row_text(probe->row) == probe->shown &&
        read_file(probe->file).find(probe->line) == std::string::npos)
        probe->shown_but_missing++;
    dos_mark_control_c();  // and again at the next call
}

TEST_F(verdict_test, ctrl_c_at_any_call_finds_a_shown_result_in_its_file)
{
    char report_line[160], zoo_line[160];
    snprintf(report_line, sizeof report_line, "%-64s  %s\r\n", "D:\\PROG.COM", "Pogue");
    snprintf(zoo_line, sizeof zoo_line, "%-64s  %s\r\n", "D:\\GONE.EXE", "ERROR");
    char find_row[160];
    snprintf(find_row, sizeof find_row, " %-60s   Pogue", "D:\\PROG.COM");
    struct row {
        const char* name;
        const char* full_path;
        kind scan;
        shown_result_probe expected;
    } rows[] = {
        {"find_and_its_report_line", "D:\\PROG.COM", com,
         {1, find_row, dir / "REP.TXT", report_line}},
        {"read_error_and_its_zoo_line", "D:\\GONE.EXE", exe,
         {2, " Error opening file.", dir / "ZOO.TXT", zoo_line}},
    };
    write_file(dir / "PROG.COM", com_file(head_plain, {{0, pattern(pogue)}}));
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        console_reset_for_test(TEXT_MODE_C80);
        close_report_files();
        run_state_reset();
        ASSERT_EQ(create_report_file("REP.TXT"), 0);
        ASSERT_EQ(create_zoo_file("ZOO.TXT"), 0);
        probe = &r.expected;
        dos_set_break_checking(1);
        dos_set_vector(DOS_VECTOR_CONTROL_C, probe_control_c);
        dos_mark_control_c();
        const char* name = std::strrchr(r.full_path, '\\') + 1;
        scan_one(r.full_path, name, 4096, r.scan == com ? CANDIDATE_COM : CANDIDATE_EXE);
        dos_interrupts_reset();
        EXPECT_GT(r.expected.calls, 0);
        EXPECT_EQ(r.expected.shown_but_missing, 0);
        EXPECT_EQ(row_text(r.expected.row), r.expected.shown);  // the result was shown
    }
}

}  // namespace
