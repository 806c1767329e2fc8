// Whole runs over small trees of crafted programs: the names in the report, the zoo file's
// PASSED and ERROR lines and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "engine/engine.h"
#include "fixtures.h"

namespace {

bytes pattern(int entry)
{
    return bytes(variant_table[entry].pattern,
                 variant_table[entry].pattern + variant_table[entry].length);
}

constexpr int pogue = 0, dedicated = 1, groove = 2, questo = 5;

// 3000 bytes of NOP: the head given, and content at offset 0x100 (where E9 FD 00 jumps).
bytes com_program(const bytes& head, const bytes& region)
{
    bytes out = bytes_at(3000, 0x100, region);
    for (size_t i = 0; i < head.size(); i++)
        out[i] = head[i];
    return out;
}

// MZ header of 16 paragraphs, entry at 100h, with the checksum given.
bytes exe_program(uint16_t checksum, const bytes& region)
{
    bytes out = bytes_at(3000, 0x100, region);
    bytes header = {0x4D, 0x5A, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    uint8_t(checksum), uint8_t(checksum >> 8), 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(header.begin(), header.end(), out.begin());
    return out;
}

// Groove first in the region, Pogue after it: Pogue, entry 1, is the name.
bytes groove_then_pogue()
{
    bytes out = pattern(groove);
    out.resize(out.size() + 20, 0x90);
    bytes p = pattern(pogue);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes jmp_100 = {0xE9, 0xFD, 0x00};
const bytes pogue_head = {0x4D, 0xE9, 0xFC, 0x00};

std::string upper(std::string text)
{
    for (char& c : text)
        c = char(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The per-file lines of a report or zoo file, CR LF removed.
std::vector<std::string> file_lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    }
    return lines;
}

std::string file_line(const std::string& path, const char* tag)
{
    char line[256];
    snprintf(line, sizeof line, "%-64s  %s", path.c_str(), tag);
    return line;
}

TEST(engine_runs, every_kind_of_find_in_one_tree)
{
    temp_dir dir;
    write_file(dir / "tree/a.com", com_program(jmp_100, pattern(pogue)));
    write_file(dir / "tree/b.exe", exe_program(0x0FBA, loop15));
    write_file(dir / "tree/c.com", com_program(jmp_100, pattern(dedicated)));
    write_file(dir / "tree/d.exe", exe_program(0, pattern(dedicated)));
    write_file(dir / "tree/e.exe", com_program(jmp_100, {}));  // no MZ: an error, no message
    write_file(dir / "tree/f.com", com_program(jmp_100, {}));
    write_file(dir / "tree/g.com", com_program(pogue_head, loop15));
    write_file(dir / "tree/h.exe", exe_program(0, loop15));
    write_file(dir / "tree/old.exe/x.com", com_program(jmp_100, pattern(dedicated)));
    write_file(dir / "tree/tools.com/y.exe", exe_program(0, pattern(dedicated)));
    write_file(dir / "tree/z.com", com_program(jmp_100, groove_then_pogue()));
    write_file(dir / "tree/small.com", bytes_at(1024, 0x100, pattern(pogue)));  // not over 1 KB

    std::string report = dir / "report.txt", zoo = dir / "zoo.txt";
    program_result result = run_program({VEXHOUND_BINARY, "C:" + dir.path + "/tree", "/B",
                                         "/O" + report, "/Z" + zoo},
                                        dir.path);
    EXPECT_EQ(result.status, 255) << result.out;  // the unreadable file wins over the finds

    // Entries in byte order of their host names, a directory's files where the directory lists.
    std::string root = upper("C:" + dir.path + "/tree") + "\\";
    EXPECT_EQ(file_lines(read_file(report), root),
              (std::vector<std::string>{
                  file_line(root + "A.COM", "Pogue"),
                  file_line(root + "B.EXE", "MtE (Groove)"),
                  file_line(root + "C.COM", "Dedicated"),
                  file_line(root + "G.COM", "MtE (Pogue)"),
                  file_line(root + "H.EXE", "MtE "),
                  file_line(root + "OLD.EXE\\X.COM", "Dedicated"),
                  file_line(root + "Z.COM", "Pogue"),
              }))
        << read_file(report);
    EXPECT_EQ(file_lines(read_file(zoo), root),
              (std::vector<std::string>{
                  file_line(root + "D.EXE", "PASSED"),
                  file_line(root + "E.EXE", "ERROR"),
                  file_line(root + "F.COM", "PASSED"),
                  file_line(root + "TOOLS.COM\\Y.EXE", "PASSED"),
              }))
        << read_file(zoo);
    EXPECT_NE(result.out.find("Infected files        = 7"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Error count           = 1"), std::string::npos) << result.out;
}

TEST(engine_runs, exit_status_of_finds_and_of_clean_trees)
{
    temp_dir dir;
    write_file(dir / "found/q.exe", exe_program(0, pattern(questo)));
    write_file(dir / "found/clean.com", com_program(jmp_100, {}));
    write_file(dir / "clean/clean.exe", exe_program(0x0FBA, {}));
    write_file(dir / "clean/clean.com", com_program(pogue_head, {}));
    struct row {
        const char* name;
        const char* tree;
        int status;
    } rows[] = {{"variant_found", "found", 1}, {"nothing_found", "clean", 0}};
    for (const row& r : rows) {
        std::string zoo = dir / (std::string(r.tree) + ".zoo");
        program_result result = run_program(
            {VEXHOUND_BINARY, "C:" + dir.path + "/" + r.tree, "/B", "/Z" + zoo}, dir.path);
        EXPECT_EQ(result.status, r.status) << r.name << "\n" << result.out;
        std::vector<std::string> passed = file_lines(read_file(zoo), upper("C:" + dir.path));
        EXPECT_EQ(passed.size(), r.status == 0 ? 2u : 1u) << r.name;
    }
}

}  // namespace

// Which DOS names are candidates, and of which kind: ".COM" decides a name that holds both.
TEST(engine_candidates, names_by_their_extension)
{
    struct row {
        const char* name;
        int candidate;
        int exe;
    };
    const row rows[] = {
        {"A.COM", 1, 0},      {"TOOL.EXE", 1, 1},   {"X.CO", 0, 0},     {"X.EX", 0, 0},
        {"COM", 0, 0},        {"EXE.TXT", 0, 0},    {"TOOLEX~1.BAK", 0, 0},
        {".COM", 1, 0},       {"A.EXE.COM", 1, 0},  {"A.COM.EXE", 1, 0}, {"A.EXEX", 1, 1},
        {"A..EXE", 1, 1},     {"", 0, 0},
    };
    for (const row& r : rows) {
        int exe = -1;
        EXPECT_EQ(is_candidate_name(r.name, &exe), r.candidate) << r.name;
        if (r.candidate) {
            EXPECT_EQ(exe, r.exe) << r.name;
        }
    }
}
