// Container verdicts taken ahead of the walk: with containers shown, the read-ahead's workers look
// at the files of a listing that are no programs for an archive or disk image, and the program's
// own look takes what they found while the file is still the one they looked at. Each case runs
// with workers that list ahead (watching every directory they look in, as four workers or more
// do with a directory of more files) and with the lean worker of a two-core host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/files/dos_files.h"
#include "platform/files/readahead/readahead.h"
#include "platform/host/host_posix.h"
#include "run/readahead_policy.h"
#include "tests/fixtures.h"

namespace {

constexpr int DRIVE_D = 3;

uint32_t crc32_of(const bytes& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(bytes& out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put32(bytes& out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A ZIP archive of stored members, each a name and its data, in that order.
bytes stored_zip(const std::vector<std::pair<std::string, bytes>>& members)
{
    bytes out, central;
    for (const auto& [name, data] : members) {
        uint32_t crc = crc32_of(data), local = uint32_t(out.size());
        put32(out, 0x04034B50);
        put16(out, 10);    // version needed
        put16(out, 0);     // flags
        put16(out, 0);     // stored
        put16(out, 0);     // time
        put16(out, 0x21);  // date: 1980-01-01
        put32(out, crc);
        put32(out, uint32_t(data.size()));
        put32(out, uint32_t(data.size()));
        put16(out, uint32_t(name.size()));
        put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        put32(central, 0x02014B50);
        put16(central, 20);  // made by
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, uint32_t(data.size()));
        put32(central, uint32_t(data.size()));
        put16(central, uint32_t(name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, local);
        central.insert(central.end(), name.begin(), name.end());
    }
    uint32_t central_at = uint32_t(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint32_t(members.size()));
    put16(out, uint32_t(members.size()));
    put32(out, uint32_t(central.size()));
    put32(out, central_at);
    put16(out, 0);
    return out;
}

bytes stored_zip(const std::string& name, const bytes& data)
{
    return stored_zip({{name, data}});
}

bytes plain(size_t size, int seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = uint8_t('a' + (i * 7 + size_t(seed)) % 26);
    return out;
}

int program_name(const char* dos_name)
{
    int exe = 0;
    return is_candidate_name(dos_name, &exe);
}

std::string line(const dos_find_entry& entry)
{
    return std::string(entry.name) + " " + std::to_string(entry.size) + " " +
           std::to_string(int(entry.attributes));
}

// SUB holds files of every sort: plain ones, archives under archive and other names, a program
// that also holds an archive (it stays a program).
void make_files(const std::string& sub)
{
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/A.TXT", plain(100, 1));
    write_file(sub + "/B.ZIP", stored_zip("IN.COM", plain(300, 2)));
    write_file(sub + "/C.DAT", stored_zip("X.TXT", plain(20, 3)));
    write_file(sub + "/D.COM", stored_zip("Y.COM", plain(40, 4)));
    write_file(sub + "/E.TXT", plain(5000, 5));
    write_file(sub + "/F.TXT", plain(0, 6));
}

struct probe_mode {
    const char* name;
    int lean;
};

void PrintTo(const probe_mode& mode, std::ostream* out)
{
    *out << mode.name;
}

struct readahead_probes : ::testing::TestWithParam<probe_mode> {
    temp_dir tree;
    void SetUp() override
    {
        if (!dos_readahead_enabled())
            GTEST_SKIP() << "this build does not read ahead (VEXHOUND_READAHEAD=OFF)";
        dos_readahead_allow_few_cores();
        if (GetParam().lean)
            dos_readahead_use_lean_worker();
        else
            dos_readahead_watch_always(1);
        use_engine_readahead_policy();
        dos_interrupts_reset();
        dos_files_reset();
        dos_show_containers(1, program_name);
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
        make_files(tree / "SUB");
    }
    void TearDown() override
    {
        dos_show_containers(0, nullptr);
        dos_files_reset();
        dos_readahead_watch_always(0);
        dos_readahead_allow_few_cores();  // other cases want workers that list ahead
    }

    // Enters SUB as the walk does (its listing ahead ready first, where workers list ahead) and
    // returns its first entry, which the program looks at before any worker could.
    static dos_find_entry enter_sub()
    {
        dos_find_entry entry{};
        EXPECT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        dos_readahead_settle();
        EXPECT_EQ(dos_change_directory("SUB"), 0);
        EXPECT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        return entry;
    }

    static std::vector<std::string> rest_of(dos_find_entry& entry)
    {
        std::vector<std::string> out;
        while (dos_find_next(&entry) == 0)
            out.push_back(line(entry));
        return out;
    }
};

// 0x10: a directory (a container, of no size); 0x20: a file.
const std::vector<std::string> AS_MADE = {"B.ZIP 0 16", "C.DAT 0 16",  "D.COM 148 32",
                                          "E.TXT 5000 32", "F.TXT 0 32"};

TEST_P(readahead_probes, verdicts_taken_ahead_make_the_programs_look_cost_no_host_call)
{
    dos_find_entry entry = enter_sub();
    EXPECT_EQ(line(entry), "A.TXT 100 32");
    dos_readahead_settle();
    int64_t before = host_call_count();
    std::vector<std::string> rest = rest_of(entry);
    EXPECT_EQ(host_call_count() - before, 0) << "statuses and verdicts came from the workers";
    EXPECT_EQ(rest, AS_MADE);
}

// The listing a child makes by itself (a forked child has no workers) is the same.
TEST_P(readahead_probes, the_same_verdicts_without_workers)
{
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    dos_find_entry entry = enter_sub();
    dos_readahead_settle();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipes[0]);
        dos_files_reset();
        dos_show_containers(1, program_name);
        int ok = dos_mount_drive(DRIVE_D, tree.path.c_str()) == 0 && dos_set_drive(DRIVE_D) == 0 &&
                 dos_change_directory("SUB") == 0;
        dos_find_entry own{};
        std::string text;
        if (ok && dos_find_first("*.*", DOS_ATTR_DIRECTORY, &own) == 0) {
            do
                text += line(own) + "\n";
            while (dos_find_next(&own) == 0);
        }
        ok = ok && write(pipes[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(ok ? 0 : 1);
    }
    close(pipes[1]);
    std::string own;
    char chunk[256];
    for (ssize_t got; (got = read(pipes[0], chunk, sizeof chunk)) > 0;)
        own.append(chunk, size_t(got));
    close(pipes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string here = line(entry) + "\n";
    for (const std::string& next : rest_of(entry))
        here += next + "\n";
    EXPECT_EQ(here, own);
}

// In a directory of a container the workers look at the member files that are no programs, and
// their verdicts stand as made (a container does not change while it is listed): the program's
// look reads nothing of the container. (The lean worker leaves the members to the program.)
TEST_P(readahead_probes, verdicts_of_members_taken_ahead_make_the_programs_look_cost_no_host_call)
{
    bytes small = plain(20, 3);
    write_file(tree / "BOXED/BOX.ZIP",
               stored_zip({{"A.TXT", plain(100, 1)},
                           {"B.ZIP", stored_zip("IN.COM", plain(300, 2))},
                           {"C.DAT", stored_zip({{"X.TXT", small}, {"Y.TXT", small}})},
                           {"D.COM", stored_zip("Y.COM", plain(40, 4))},
                           {"E.TXT", plain(5000, 5)},
                           {"F.TXT", {}}}));
    dos_find_entry entry{};
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    dos_readahead_settle();
    ASSERT_EQ(dos_change_directory("BOXED"), 0);
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    EXPECT_EQ(line(entry), "BOX.ZIP 0 16");
    dos_readahead_settle();
    ASSERT_EQ(dos_change_directory("BOX.ZIP"), 0);
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    EXPECT_EQ(line(entry), "A.TXT 100 32");
    dos_readahead_settle();
    int64_t before = host_call_count();
    std::vector<std::string> rest = rest_of(entry);
    if (!GetParam().lean) {
        EXPECT_EQ(host_call_count() - before, 0) << "the verdicts came from the workers";
    }
    EXPECT_EQ(rest, AS_MADE);
}

// A file changed after the workers looked at it is listed as it is when the walk lists its
// directory, and as it is when the walk comes back to that directory from a subdirectory.
// (While the walk stays in the directory, a change may be seen at once or on its return, as for
// the statuses the lean worker takes.)
struct change_case {
    const char* name;
    void (*change)(const std::string& sub);
    std::vector<std::string> expected;  // the listing after A.TXT
};

// Written under another name and renamed over the old one: another file.
void replace(const std::string& sub, const char* name, const bytes& content)
{
    write_file(sub + "/NEW.TMP", content);
    ASSERT_EQ(rename((sub + "/NEW.TMP").c_str(), (sub + "/" + name).c_str()), 0);
}

const change_case CHANGES[] = {
    {"archive_replaced_by_a_plain_file",
     [](const std::string& sub) { replace(sub, "B.ZIP", plain(700, 7)); },
     {"B.ZIP 700 32", "C.DAT 0 16", "D.COM 148 32", "E.TXT 5000 32", "F.TXT 0 32"}},
    {"plain_file_replaced_by_an_archive",
     [](const std::string& sub) { replace(sub, "E.TXT", stored_zip("Z.EXE", plain(64, 8))); },
     {"B.ZIP 0 16", "C.DAT 0 16", "D.COM 148 32", "E.TXT 0 16", "F.TXT 0 32"}},
    {"plain_file_rewritten_in_place_as_an_archive",
     [](const std::string& sub) { write_file(sub + "/F.TXT", stored_zip("Q.COM", plain(9, 9))); },
     {"B.ZIP 0 16", "C.DAT 0 16", "D.COM 148 32", "E.TXT 5000 32", "F.TXT 0 16"}},
    {"archive_rewritten_in_place_as_a_plain_file",
     [](const std::string& sub) { write_file(sub + "/C.DAT", plain(33, 10)); },
     {"B.ZIP 0 16", "C.DAT 33 32", "D.COM 148 32", "E.TXT 5000 32", "F.TXT 0 32"}},
};

// Each round in a fresh SUB (the last round's kept aside), its files as make_files made them.
std::string fresh_sub(const temp_dir& tree, size_t round)
{
    dos_files_reset();
    dos_show_containers(1, program_name);
    std::string sub = tree / "SUB";
    std::string kept = tree / (std::string("R") + std::to_string(round));
    EXPECT_EQ(rename(sub.c_str(), kept.c_str()), 0);
    make_files(sub);
    EXPECT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
    EXPECT_EQ(dos_set_drive(DRIVE_D), 0);
    return sub;
}

TEST_P(readahead_probes, a_file_changed_after_the_workers_looked_is_listed_as_it_is_then)
{
    for (const change_case& row : CHANGES) {
        SCOPED_TRACE(row.name);
        std::string sub = fresh_sub(tree, size_t(&row - CHANGES));
        // Listing the root lists SUB ahead, and the workers look at its files.
        dos_find_entry entry{};
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        dos_readahead_settle();
        row.change(sub);
        ASSERT_EQ(dos_change_directory("SUB"), 0);
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        EXPECT_EQ(line(entry), "A.TXT 100 32");
        EXPECT_EQ(rest_of(entry), row.expected);
    }
}

TEST_P(readahead_probes, a_file_changed_while_the_walk_is_in_a_subdirectory_is_listed_as_it_is_then)
{
    for (const change_case& row : CHANGES) {
        SCOPED_TRACE(row.name);
        std::string sub = fresh_sub(tree, size_t(&row - CHANGES) + 100);
        ASSERT_EQ(mkdir((sub + "/Z").c_str(), 0755), 0);
        dos_find_entry entry = enter_sub();
        EXPECT_EQ(line(entry), "A.TXT 100 32");
        dos_readahead_settle();  // the workers have looked at the files after it
        row.change(sub);
        dos_find_entry below{};
        ASSERT_EQ(dos_change_directory("Z"), 0);
        dos_find_first("*.*", DOS_ATTR_DIRECTORY, &below);
        ASSERT_EQ(dos_change_directory(".."), 0);
        std::vector<std::string> rest = rest_of(entry);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back().substr(0, 2), "Z ");  // its size is the host's
        rest.pop_back();
        EXPECT_EQ(rest, row.expected);
    }
}

// A file of two names changed through its other one, in another directory, after the workers
// looked: the change is told to that other directory only, and the file is listed as it is
// when the walk lists its directory all the same.
TEST_P(readahead_probes, a_file_of_two_names_changed_through_the_other_is_listed_as_it_is_then)
{
    std::string sub = fresh_sub(tree, 200);
    std::string other = tree / "OTHER/E.TXT";
    ASSERT_EQ(mkdir((tree / "OTHER").c_str(), 0755), 0);
    ASSERT_EQ(link((sub + "/E.TXT").c_str(), other.c_str()), 0);
    dos_find_entry entry{};
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    dos_readahead_settle();
    write_file(other, stored_zip("Z.EXE", plain(64, 8)));  // in place: both names see it
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    EXPECT_EQ(rest_of(entry),
              (std::vector<std::string>{"B.ZIP 0 16", "C.DAT 0 16", "D.COM 148 32", "E.TXT 0 16",
                                        "F.TXT 0 32"}));
}

// An archive holding one archive, as zipped disk images and archives of archives come: the
// workers that find the outer one decode and list the inner one ahead of the walk, and the
// program enters it without reading the outer one again. Changed before the walk comes to it,
// the outer archive is read as it is then.
struct nested_case {
    const char* name;
    void (*change)(const std::string& outer);
    std::vector<std::string> expected;  // the inner archive's listing
    int taken_over;                     // 1: entered without a host call
};

bytes outer_zip(const char* program)
{
    return stored_zip("INNER.ZIP",
                      stored_zip({{program, plain(3000, 2)}, {"T.TXT", plain(10, 3)}}));
}

const nested_case NESTED[] = {
    {"unchanged", [](const std::string&) {}, {"IN.COM 3000 32", "T.TXT 10 32"}, 1},
    {"rewritten_in_place",
     [](const std::string& outer) { write_file(outer, outer_zip("NEW.COM")); },
     {"NEW.COM 3000 32", "T.TXT 10 32"}, 0},
    {"replaced",
     [](const std::string& outer) {
         write_file(outer + ".NEW", outer_zip("NEW.COM"));
         ASSERT_EQ(rename((outer + ".NEW").c_str(), outer.c_str()), 0);
     },
     {"NEW.COM 3000 32", "T.TXT 10 32"}, 0},
};

TEST_P(readahead_probes, an_archive_inside_an_archive_is_decoded_ahead_while_it_is_the_same)
{
    int round = 0;
    for (const nested_case& row : NESTED) {
        SCOPED_TRACE(row.name);
        dos_files_reset();
        dos_show_containers(1, program_name);
        std::string sub = "NEST" + std::to_string(round++);
        std::string outer = tree / (sub + "/OUTER.ZIP");
        write_file(tree / (sub + "/A.TXT"), plain(10, 1));  // what the program looks at first
        write_file(outer, outer_zip("IN.COM"));
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
        dos_find_entry entry{};
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        dos_readahead_settle();
        ASSERT_EQ(dos_change_directory(sub.c_str()), 0);
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        dos_readahead_settle();  // the workers have looked at OUTER.ZIP
        row.change(outer);
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        ASSERT_EQ(dos_find_next(&entry), 0);
        ASSERT_EQ(line(entry), "OUTER.ZIP 0 16");
        ASSERT_EQ(dos_change_directory("OUTER.ZIP"), 0);
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        ASSERT_EQ(line(entry), "INNER.ZIP 0 16");
        int64_t before = host_call_count();
        ASSERT_EQ(dos_change_directory("INNER.ZIP"), 0);
        int64_t entering = host_call_count() - before;
        std::vector<std::string> inner;
        for (int found = dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry); found == 0;
             found = dos_find_next(&entry))
            inner.push_back(line(entry));
        EXPECT_EQ(inner, row.expected);
        // A changed archive is decoded again, by the program or by a worker that looked at
        // it again: either way its listing is the new one.
        if (row.taken_over) {
            EXPECT_EQ(entering, 0) << "the inner archive came from the workers";
        }
        ASSERT_EQ(dos_change_directory("\\"), 0);
    }
}

const probe_mode MODES[] = {{"workers_listing_ahead", 0}, {"lean_worker", 1}};

INSTANTIATE_TEST_SUITE_P(modes, readahead_probes, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<probe_mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
