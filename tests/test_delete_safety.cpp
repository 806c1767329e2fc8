// Deletion with /D, and the opening of candidates, over entries that change after they were
// scanned: a removal or mode change acts only on the file that was scanned, never through a link
// and never on a file swapped in under its name; a FIFO put in a candidate's place is refused
// without waiting and never read; a file of more than 4 GiB reads as the 0x7FFFFFFF bytes DOS
// sees of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <set>

#include "fixtures.h"
#include "hostile_run.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/files/dos_files.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

constexpr int DRIVE_D = 3;
constexpr uid_t NOBODY = 65534;

struct file_state {
    bool exists = false;
    ino_t inode = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    bool link = false;
};

file_state state_of(const std::string& path)
{
    file_state out;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return out;
    out.exists = true;
    out.inode = st.st_ino;
    out.mode = st.st_mode & 07777;
    out.links = st.st_nlink;
    out.link = S_ISLNK(st.st_mode);
    return out;
}

// Host names in a directory (nothing followed).
std::set<std::string> names_in(const std::string& directory)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        names.insert(entry.path().filename().string());
    return names;
}

class delete_safety : public ::testing::Test {
protected:
    temp_dir dir;
    std::string tree, outside, decoy, victim;
    void SetUp() override
    {
        tree = dir / "t";
        outside = dir / "outside";
        decoy = outside + "/decoy.dat";
        victim = tree + "/VICTIM.COM";
        mkdir(tree.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        write_file(decoy, "decoy, outside the tree");
        chmod(decoy.c_str(), 0400);
        run_state_reset();
        run_state.delete_infected = 1;
        dos_files_reset();
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
        ASSERT_EQ(dos_change_directory("D:\\"), 0);
    }
    void TearDown() override { dos_files_reset(); }
    // Open, read and close a name as the scan does.
    static void scan(const char* name)
    {
        int handle = -1;
        ASSERT_EQ(dos_open_read(name, &handle), 0) << name;
        char byte;
        EXPECT_EQ(dos_read(handle, &byte, 1), 1);
        EXPECT_EQ(dos_close(handle), 0);
    }
};

// Each case scans VICTIM.COM, then puts something else under its name: the deletion that
// follows must leave that entry and the file outside the tree exactly as they are.
struct swap_case {
    const char* name;
    mode_t victim_mode;
    void (*replace)(const std::string& victim, const std::string& decoy);
};

void by_symbolic_link(const std::string& victim, const std::string& decoy)
{
    unlink(victim.c_str());
    symlink(decoy.c_str(), victim.c_str());
}
void by_hard_link(const std::string& victim, const std::string& decoy)
{
    unlink(victim.c_str());
    link(decoy.c_str(), victim.c_str());
}
void by_other_file(const std::string& victim, const std::string&)
{
    std::string other = victim + ".new";
    write_file(other, bytes(2000, 0x90));
    chmod(other.c_str(), 0644);
    rename(other.c_str(), victim.c_str());
}
void by_read_only_file(const std::string& victim, const std::string&)
{
    std::string other = victim + ".new";
    write_file(other, bytes(2000, 0x90));
    chmod(other.c_str(), 0444);
    rename(other.c_str(), victim.c_str());
}
void by_fifo(const std::string& victim, const std::string&)
{
    unlink(victim.c_str());
    mkfifo(victim.c_str(), 0644);
}

const swap_case swap_cases[] = {
    {"symbolic link to a file outside", 0644, by_symbolic_link},
    {"symbolic link, the scanned file read-only", 0444, by_symbolic_link},
    {"hard link to a read-only file outside", 0644, by_hard_link},
    {"hard link, the scanned file read-only", 0444, by_hard_link},
    {"another file", 0644, by_other_file},
    {"another read-only file", 0444, by_read_only_file},
    {"another file, the scanned file read-only", 0444, by_other_file},
    {"FIFO", 0644, by_fifo},
};

TEST_F(delete_safety, an_entry_replaced_after_its_scan_is_left_as_it_is)
{
    for (const swap_case& c : swap_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove_all(victim);
        write_file(victim, bytes(2000, 0x90));
        chmod(victim.c_str(), c.victim_mode);
        scan("VICTIM.COM");
        c.replace(victim, decoy);
        file_state entry_before = state_of(victim);
        file_state decoy_before = state_of(decoy);
        ASSERT_TRUE(entry_before.exists);

        delete_infected("VICTIM.COM");

        file_state entry_after = state_of(victim);
        file_state decoy_after = state_of(decoy);
        EXPECT_TRUE(entry_after.exists) << "the entry under the name was removed";
        EXPECT_EQ(entry_after.inode, entry_before.inode);
        EXPECT_EQ(entry_after.mode, entry_before.mode);
        EXPECT_EQ(decoy_after.mode, 0400u) << "the mode of a file outside the tree changed";
        EXPECT_EQ(decoy_after.links, decoy_before.links);
        EXPECT_EQ(read_file(decoy), "decoy, outside the tree");
        EXPECT_EQ(names_in(tree), std::set<std::string>{"VICTIM.COM"})
            << "nothing is left behind in the directory";
        TearDown();
    }
}

// The scanned file itself still goes, read-only or not, and nothing else appears or goes.
TEST_F(delete_safety, the_scanned_file_itself_is_deleted)
{
    for (mode_t mode : {mode_t(0644), mode_t(0444)}) {
        SetUp();
        write_file(victim, bytes(2000, 0x90));
        write_file(tree + "/KEEP.COM", bytes(2000, 0x90));
        chmod(victim.c_str(), mode);
        scan("VICTIM.COM");
        EXPECT_EQ(delete_infected("VICTIM.COM"), 0) << std::oct << mode;
        EXPECT_EQ(names_in(tree), std::set<std::string>{"KEEP.COM"}) << std::oct << mode;
        TearDown();
    }
}

// A removal that fails (here: an unprivileged user in a directory it may not write) puts the
// read-only attribute back: the file's attributes stay as they were.
TEST_F(delete_safety, a_failed_removal_puts_read_only_back)
{
    write_file(victim, bytes(2000, 0x90));
    chown(tree.c_str(), NOBODY, NOBODY);
    chown(victim.c_str(), NOBODY, NOBODY);
    chmod(victim.c_str(), 0444);
    chmod(tree.c_str(), 0555);
    std::string tree_path = tree;
    int status = run_unprivileged([&] {
        dos_files_reset();
        if (dos_mount_drive(DRIVE_D, tree_path.c_str()) != 0 || dos_set_drive(DRIVE_D) != 0 ||
            dos_change_directory("D:\\") != 0)
            return 10;
        int handle = -1;
        if (dos_open_read("VICTIM.COM", &handle) != 0)
            return 11;
        dos_close(handle);
        return delete_infected("VICTIM.COM") == -1 ? 0 : 12;
    });
    chmod(tree.c_str(), 0755);
    if (status == -1)
        GTEST_SKIP() << "cannot drop root to an unprivileged user here";
    EXPECT_EQ(status, 0) << "10: no drive, 11: no open, 12: the removal did not fail";
    file_state after = state_of(victim);
    EXPECT_TRUE(after.exists);
    EXPECT_EQ(after.mode, 0444u) << "read-only was not put back";
}

// A FIFO that takes a listed candidate's name is refused at once, though nothing writes to it
// (an open that waited for a writer would hang here), and what a writer put into it stays there.
TEST_F(delete_safety, a_fifo_put_under_a_candidates_name_is_refused_without_waiting_or_reading)
{
    write_file(victim, bytes(2000, 0x90));
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", 0x17, &entry), 0);
    by_fifo(victim, decoy);
    int handle = -1;
    EXPECT_EQ(dos_open_read("VICTIM.COM", &handle), -1) << "no writer";

    // With a writer that has written and keeps its end open: still refused, and unread.
    int reader = open(victim.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int writer = open(victim.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "MZ", 2), 2);
    EXPECT_EQ(dos_open_read("VICTIM.COM", &handle), -1) << "a writer";
    char got[4] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 2) << "the layer read from the FIFO";
    close(writer);
    close(reader);
}

// A socket that takes a listed candidate's name is refused as no file, not as a failing disk:
// the critical-error handler is never asked.
TEST_F(delete_safety, a_socket_put_under_a_candidates_name_is_refused_without_a_critical_error)
{
    write_file(victim, bytes(2000, 0x90));
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", 0x17, &entry), 0);
    unlink(victim.c_str());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(victim.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", victim.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    static int critical_calls;
    critical_calls = 0;
    dos_critical_error_handler before = dos_get_critical_error_vector();
    dos_set_critical_error_vector([](int) { return critical_calls++, 0; });
    int handle = -1;
    EXPECT_EQ(dos_open_read("VICTIM.COM", &handle), -1);
    dos_set_critical_error_vector(before);
    close(sock);
    EXPECT_EQ(critical_calls, 0);
}

// A sparse file of 4 GiB and more: DOS sees 0x7FFFFFFF bytes of it, and reads stop there.
TEST_F(delete_safety, a_file_of_more_than_4_gib_reads_as_0x7fffffff_bytes)
{
    std::string big = tree + "/BIG.EXE";
    write_file(big, bytes(64, 0x41));
    ASSERT_EQ(truncate(big.c_str(), off_t((4LL << 30) + 4096)), 0);
    struct row {
        uint32_t position;
        int count;
        int expected;
    };
    const row rows[] = {
        {0, 16, 16},
        {0x7FFFFFF0u, 64, 15},
        {0x7FFFFFFEu, 1, 1},
        {0x7FFFFFFFu, 16, 0},
        {0x80000000u, 16, 0},
        {0xFFFF0000u, 8192, 0},  // where a negative entry point lands as an unsigned seek
    };
    int handle = -1;
    ASSERT_EQ(dos_open_read("BIG.EXE", &handle), 0);
    for (const row& r : rows) {
        std::vector<char> buffer(size_t(r.count));
        ASSERT_EQ(dos_seek(handle, r.position), 0);
        EXPECT_EQ(dos_read(handle, buffer.data(), r.count), r.expected) << std::hex << r.position;
    }
    dos_close(handle);
}

// The whole program over an EXE whose entry computes negative: an error whatever the file's
// size, never a clean file; a positive entry in the same big file is scanned.
TEST(delete_safety_run, a_negative_exe_entry_is_an_error_on_a_file_of_any_size)
{
    struct row {
        const char* name;
        uint16_t initial_cs;
        int64_t size;
        const char* tag;
    };
    const row rows[] = {
        {"NEG1M.EXE", 0xF000, 1 << 20, "ERROR"},
        {"NEG4G.EXE", 0xF000, (4LL << 30) + 4096, "ERROR"},
        {"POS4G.EXE", 0x0010, (4LL << 30) + 4096, "PASSED"},
    };
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    for (const row& r : rows) {
        std::string path = base.tree + "/" + r.name;
        write_file(path, exe_program(0, r.initial_cs, 0, 1025));
        ASSERT_EQ(truncate(path.c_str(), off_t(r.size)), 0);
    }
    scan_result result = run_scanner({dos_path(base.tree), "/B", "/ZZOO.TXT"}, base.out, "",
                                     base.out + "/ZOO.TXT");
    file_lines zoo = per_file_lines(result.zoo);
    for (const row& r : rows)
        EXPECT_EQ(zoo.tags[dos_path(base.tree) + "\\" + r.name], r.tag) << r.name << result.zoo;
}

// --- Races: an unprivileged owner of the tree swaps names while a root run deletes with /D ---

// Swap each pair of names in directory (renameat2 with exchange) until stop appears, at most
// limit_seconds; runs as the tree's unprivileged owner.
pid_t start_swapper(const std::string& directory,
                    const std::vector<std::pair<std::string, std::string>>& pairs,
                    const std::string& stop, int limit_seconds)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
        _exit(200);
    int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0)
        _exit(201);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (long round = 0;; round++) {
        for (const auto& [a, b] : pairs)
            renameat2(dir_fd, a.c_str(), dir_fd, b.c_str(), RENAME_EXCHANGE);
        if (round % 64 == 0 &&
            (access(stop.c_str(), F_OK) == 0 || std::chrono::steady_clock::now() > deadline))
            _exit(0);
    }
}

TEST(delete_safety_race, swapped_names_never_reach_outside_nor_delete_unscanned_files)
{
    constexpr int ROUNDS = 5;
    constexpr int PAIRS = 40;
    int decoy_changed = 0, clean_lost = 0, left_behind = 0;
    for (int round = 0; round < ROUNDS; round++) {
        hostile_base base;
        ASSERT_FALSE(base.path.empty());
        std::string decoy = base.outside + "/decoy.dat";
        write_file(decoy, "decoy, outside the tree");
        chmod(decoy.c_str(), 0600);
        std::vector<std::pair<std::string, std::string>> pairs;
        std::set<std::string> clean_contents;
        for (int i = 0; i < PAIRS; i++) {
            char infected[16], link_name[16], other[16], clean[16];
            snprintf(infected, sizeof infected, "INF%02d.COM", i);
            snprintf(link_name, sizeof link_name, "LNK%02d.COM", i);
            snprintf(other, sizeof other, "BAD%02d.COM", i);
            snprintf(clean, sizeof clean, "CLN%02d.COM", i);
            write_file(base.tree + "/" + infected, infected_program(4096));
            write_file(base.tree + "/" + other, infected_program(4096));
            symlink(decoy.c_str(), (base.tree + "/" + link_name).c_str());
            bytes content = clean_program(4096);
            snprintf(reinterpret_cast<char*>(content.data()) + 2048, 16, "clean %02d", i);
            write_file(base.tree + "/" + clean, content);
            clean_contents.insert(std::string(content.begin(), content.end()));
            pairs.push_back({infected, link_name});
            pairs.push_back({other, clean});
        }
        if (chown(base.tree.c_str(), NOBODY, NOBODY) != 0)
            GTEST_SKIP() << "cannot give the tree to an unprivileged user here";
        for (const std::string& name : names_in(base.tree))
            lchown((base.tree + "/" + name).c_str(), NOBODY, NOBODY);
        std::string stop = base.out + "/stop";
        pid_t swapper = start_swapper(base.tree, pairs, stop, 120);
        ASSERT_GT(swapper, 0);
        scan_result r =
            run_scanner({dos_path(base.tree), "/B", "/D"}, base.out, "", "", {}, 120);
        write_file(stop, "");
        int status = 0;
        waitpid(swapper, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 200)
            GTEST_SKIP() << "cannot drop root to an unprivileged user here";
        ASSERT_NE(r.status, -2) << "the run hung and was killed";

        struct stat st;
        ASSERT_EQ(stat(decoy.c_str(), &st), 0);
        decoy_changed += (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
                         read_file(decoy) != "decoy, outside the tree";
        std::set<std::string> found;
        for (const std::string& name : names_in(base.tree)) {
            std::string path = base.tree + "/" + name;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found.insert(read_file(path));
            left_behind += name.rfind(".vexhound-", 0) == 0;
        }
        for (const std::string& content : clean_contents)
            clean_lost += found.count(content) == 0;
    }
    EXPECT_EQ(decoy_changed, 0) << "rounds in which the file outside the tree changed";
    EXPECT_EQ(clean_lost, 0) << "clean files deleted (never scanned)";
    EXPECT_EQ(left_behind, 0) << "temporary entries left in the tree";
}

}  // namespace
