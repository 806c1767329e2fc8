// Read-ahead inside the DOS file services: a file read ahead is served only while it is the
// file the worker read; any read the window does not hold comes from the file; a forked child
// reads by itself. Every case lists the directory, waits until the workers have settled, and then
// reads through dos_open_read, dos_seek and dos_read as the readers do.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/files/readahead/readahead.h"
#include "platform/host/host_posix.h"
#include "run/readahead_policy.h"
#include "tests/fixtures.h"

namespace {

constexpr int DRIVE_D = 3;

// size bytes that differ from those of another seed at almost every offset.
bytes numbered(size_t size, int seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = uint8_t((i * 7 + size_t(seed) * 31 + i / 251) & 0xFF);
    return out;
}

struct read_ahead : ::testing::Test {
    temp_dir tree;
    void SetUp() override
    {
        if (!dos_readahead_enabled())
            GTEST_SKIP() << "this build does not read ahead (VEXHOUND_READAHEAD=OFF)";
        dos_readahead_allow_few_cores();  // the cases hold on any host
        use_engine_readahead_policy();    // the walk's candidates, as the run driver hands them
        dos_interrupts_reset();
        dos_files_reset();
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
    }
    void TearDown() override
    {
        dos_readahead_hold_fetches(0);
        dos_files_reset();
    }

    // Lists the current directory and waits for the workers; the number of files they hold.
    static int list_and_settle()
    {
        dos_find_entry entry;
        EXPECT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        return dos_readahead_settle();
    }

    // count bytes at offset of name as the program reads them; "!" when it cannot be opened.
    static std::string read_through(const char* name, uint32_t offset, int count)
    {
        int handle = -1;
        if (dos_open_read(name, &handle) != 0)
            return "!";
        std::string out(size_t(count), '\0');
        EXPECT_EQ(dos_seek(handle, offset), 0);
        int got = dos_read(handle, out.data(), count);
        EXPECT_GE(got, 0);
        out.resize(size_t(got < 0 ? 0 : got));
        char past;
        if (got >= 0 && got < count) {
            EXPECT_EQ(dos_read(handle, &past, 1), 0) << "a short read is the end of the file";
        }
        EXPECT_EQ(dos_close(handle), 0);
        return out;
    }

    static std::string text(const bytes& content, size_t offset, size_t count)
    {
        if (offset >= content.size())
            return "";
        size_t end = offset + count < content.size() ? offset + count : content.size();
        return std::string(content.begin() + long(offset), content.begin() + long(end));
    }
};

TEST_F(read_ahead, an_unchanged_file_is_served_from_the_window_without_a_host_call)
{
    bytes content = numbered(3000, 1);
    write_file(tree / "PROG.COM", content);
    ASSERT_GE(list_and_settle(), 1) << "the worker holds the file";
    int64_t before = host_call_count();
    EXPECT_EQ(read_through("PROG.COM", 0, 8192), text(content, 0, 8192));
    EXPECT_EQ(host_call_count() - before, 0) << "open, read and close came from the window";
}

// The program opens a file while a worker is still reading it: it waits for that worker (spinning
// a little, then blocking, as here where the worker is held for a while) and is served from the
// window rather than reading the file a second time.
TEST_F(read_ahead, a_file_a_worker_is_reading_is_waited_for_and_served_from_the_window)
{
    bytes content = numbered(9000, 12);
    write_file(tree / "PROG.EXE", content);
    dos_readahead_hold_fetches(1);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    for (int i = 0; i < 500 && dos_readahead_fetching() == 0; i++) {
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_EQ(dos_readahead_fetching(), 1) << "a worker holds the file it has read";
    std::thread release([] {
        timespec pause{0, 100000000};  // longer than the program spins
        nanosleep(&pause, nullptr);
        dos_readahead_hold_fetches(0);
    });
    int64_t before = host_call_count();
    std::string got = read_through("PROG.EXE", 0, 4096);
    int64_t calls = host_call_count() - before;
    release.join();
    EXPECT_EQ(got, text(content, 0, 4096));
    EXPECT_EQ(calls, 0) << "the program read the file again instead of waiting for the worker";
}

// Each case changes PROG.COM after the worker has read it and before the walk's listing gives
// its status; the program must see the new file.
struct change_case {
    const char* name;
    void (*change)(const std::string& path, const bytes& now);
    size_t new_size;  // 0: the file cannot be opened any more
};

void set_modified(const std::string& path, time_t seconds)
{
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void rewrite_in_place(const std::string& path, const bytes& now)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, now.data(), now.size()), ssize_t(now.size()));
    close(fd);
}

const change_case change_cases[] = {
    {"rewritten_in_place_with_a_new_modification_time",
     [](const std::string& path, const bytes& now) {
         struct stat st;
         stat(path.c_str(), &st);
         rewrite_in_place(path, now);
         set_modified(path, st.st_mtime + 100);
     },
     3000},
    {"rewritten_in_place_with_its_modification_time_put_back",
     [](const std::string& path, const bytes& now) {
         struct stat st;
         stat(path.c_str(), &st);
         rewrite_in_place(path, now);
         timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
     },
     3000},
    {"truncated_and_rewritten_shorter",
     [](const std::string& path, const bytes& now) { write_file(path, now); }, 2000},
    {"replaced_by_a_new_file_of_the_same_size",
     [](const std::string& path, const bytes& now) {
         write_file(path + ".new", now);
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
     },
     3000},
    {"replaced_by_a_fifo",
     [](const std::string& path, const bytes&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     0},
};

void PrintTo(const change_case& row, std::ostream* out)
{
    *out << row.name;
}

struct read_ahead_change : read_ahead, ::testing::WithParamInterface<change_case> {};

TEST_P(read_ahead_change, the_program_reads_the_file_as_it_is_now)
{
    const change_case& row = GetParam();
    bytes old_content = numbered(3000, 1);
    bytes new_content = numbered(row.new_size, 2);
    write_file(tree / "PROG.COM", old_content);
    write_file(tree / "A.DAT", old_content);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", 0, &entry), 0);
    ASSERT_STREQ(entry.name, "A.DAT") << "listed first";
    ASSERT_GE(dos_readahead_settle(), 1) << "the worker holds the file";
    row.change(tree / "PROG.COM", new_content);
    int found = dos_find_next(&entry);  // PROG.COM as it is now, or nothing once it is a FIFO
    if (row.new_size == 0) {
        EXPECT_NE(found, 0);
        EXPECT_EQ(read_through("PROG.COM", 0, 8192), "!") << "never opened, never served";
        return;
    }
    ASSERT_EQ(found, 0);
    ASSERT_STREQ(entry.name, "PROG.COM");
    EXPECT_EQ(entry.size, int32_t(row.new_size));
    EXPECT_EQ(read_through("PROG.COM", 0, 8192), text(new_content, 0, 8192));
}

// The same for a file of a subdirectory, read by the worker that listed the subdirectory ahead,
// before the program has listed it.
TEST_P(read_ahead_change, a_file_read_with_its_directorys_listing_ahead_is_read_as_it_is_now)
{
    const change_case& row = GetParam();
    bytes old_content = numbered(3000, 1);
    bytes new_content = numbered(row.new_size, 2);
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/PROG.COM", old_content);
    ASSERT_GE(list_and_settle(), 1) << "the worker that listed SUB holds SUB\\PROG.COM";
    row.change(sub + "/PROG.COM", new_content);
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    dos_find_entry entry;
    dos_find_first("*.*", 0, &entry);  // finds nothing once the file is a FIFO
    if (row.new_size == 0) {
        EXPECT_EQ(read_through("PROG.COM", 0, 8192), "!") << "never opened, never served";
        return;
    }
    EXPECT_EQ(read_through("PROG.COM", 0, 8192), text(new_content, 0, 8192));
}

TEST_F(read_ahead, a_file_read_with_its_directorys_listing_ahead_is_served_from_the_window)
{
    bytes content = numbered(5000, 6);
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/A.EXE", content);
    write_file(sub + "/B.COM", content);
    write_file(sub + "/notes.txt", content);
    ASSERT_GE(list_and_settle(), 2) << "read with the listing of SUB";
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", 0, &entry), 0);
    int64_t before = host_call_count();
    EXPECT_EQ(read_through("A.EXE", 0, 8192), text(content, 0, 8192));
    EXPECT_EQ(read_through("B.COM", 0, 8192), text(content, 0, 8192));
    EXPECT_EQ(host_call_count() - before, 0) << "both came from the window";
    EXPECT_EQ(dos_readahead_settle(), 0) << "no buffer is left holding a file";
}

INSTANTIATE_TEST_SUITE_P(changes, read_ahead_change, ::testing::ValuesIn(change_cases),
                         [](const ::testing::TestParamInfo<change_case>& info) {
                             return std::string(info.param.name);
                         });

// Reads of large files, inside what the workers read (the head and the region at the entry they
// expect) and outside it: every one gives the file's own bytes.
struct range_case {
    const char* name;
    const char* file;
    uint32_t offset;
    int count;
};

const range_case range_cases[] = {
    {"exe_header", "BIG.EXE", 0, 28},
    {"exe_region_at_its_entry", "BIG.EXE", 0x2030, 8192},
    {"exe_across_the_end_of_the_head", "BIG.EXE", 100, 5000},
    {"exe_elsewhere", "BIG.EXE", 20000, 8192},
    {"exe_short_at_the_end", "BIG.EXE", 39000, 8192},
    {"exe_far_past_the_end", "BIG.EXE", 0xFFFFFFF0u, 16},
    {"com_head", "BIG.COM", 0, 32},
    {"com_region_at_its_jump", "BIG.COM", 20000, 8192},
    {"com_short_at_the_end", "BIG.COM", 29000, 8192},
    {"com_from_the_start", "BIG.COM", 0, 8192},
};

void PrintTo(const range_case& row, std::ostream* out)
{
    *out << row.name;
}

struct read_ahead_range : read_ahead, ::testing::WithParamInterface<range_case> {};

TEST_P(read_ahead_range, gives_the_files_own_bytes)
{
    const range_case& row = GetParam();
    bytes exe = numbered(40000, 3);
    // MZ header: 2 header paragraphs, CS 200h, IP 10h: the entry is at (2 + 200h) * 16 + 10h.
    const bytes header = {0x4D, 0x5A, 0x40, 0x00, 0x50, 0x00, 0x00, 0x00, 0x02, 0x00,
                          0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x10, 0x00, 0x00, 0x02, 0x1C, 0x00, 0x00, 0x00};
    std::copy(header.begin(), header.end(), exe.begin());
    bytes com = numbered(30000, 4);
    com[0] = 0xE9;  // JMP to 3 + 4E1Dh = 20000
    com[1] = 0x1D;
    com[2] = 0x4E;
    write_file(tree / "BIG.EXE", exe);
    write_file(tree / "BIG.COM", com);
    ASSERT_GE(list_and_settle(), 2) << "the workers hold both files";
    const bytes& content = std::string(row.file) == "BIG.EXE" ? exe : com;
    EXPECT_EQ(read_through(row.file, row.offset, row.count),
              text(content, row.offset, size_t(row.count)));
}

INSTANTIATE_TEST_SUITE_P(ranges, read_ahead_range, ::testing::ValuesIn(range_cases),
                         [](const ::testing::TestParamInfo<range_case>& info) {
                             return std::string(info.param.name);
                         });

// The read-ahead reads what the policy handed over calls candidates, from where it says their
// entry is, both for a listing and for a subdirectory listed ahead: here a policy of the tests'
// own, under which only ".DAT" files of 2000 bytes or more are candidates, entered at byte 5000.
int dat_name(const char* dos_name, int* exe)
{
    *exe = 0;
    return std::strstr(dos_name, ".DAT") != nullptr;
}

int dat_size(int64_t size)
{
    return size >= 2000;
}

int dat_entry(const uint8_t*, int, int, int32_t, int32_t* offset)
{
    *offset = 5000;
    return 0;
}

const readahead_policy dat_policy{dat_name, dat_size, dat_entry};

struct policy_case {
    const char* name;
    const char* file;
    size_t size;
    int in_subdirectory;  // listed ahead, below the directory listed
    int held;             // files the workers hold after settling
};

const policy_case policy_cases[] = {
    {"its_candidate", "PROG.DAT", 20000, 0, 1},
    {"its_candidate_listed_ahead", "PROG.DAT", 20000, 1, 1},
    {"too_small_for_it", "PROG.DAT", 1999, 0, 0},
    {"too_small_for_it_listed_ahead", "PROG.DAT", 1999, 1, 0},
    {"a_program_it_does_not_take", "PROG.COM", 20000, 0, 0},
    {"a_program_it_does_not_take_listed_ahead", "PROG.EXE", 20000, 1, 0},
};

void PrintTo(const policy_case& row, std::ostream* out)
{
    *out << row.name;
}

struct read_ahead_policy : read_ahead, ::testing::WithParamInterface<policy_case> {
    void SetUp() override
    {
        read_ahead::SetUp();
        dos_readahead_set_policy(&dat_policy);
    }
};

TEST_P(read_ahead_policy, reads_what_the_policy_calls_a_candidate_from_its_entry)
{
    const policy_case& row = GetParam();
    bytes content = numbered(row.size, 8);
    std::string directory = tree.path;
    if (row.in_subdirectory) {
        directory += "/SUB";
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    }
    write_file(directory + "/" + row.file, content);
    // A file below is read with its directory's listing ahead, before the walk lists it.
    ASSERT_EQ(list_and_settle(), row.held);
    if (row.in_subdirectory) {
        ASSERT_EQ(dos_change_directory("SUB"), 0);
        ASSERT_EQ(list_and_settle(), row.held);
    }
    int64_t before = host_call_count();
    EXPECT_EQ(read_through(row.file, 5000, 8192), text(content, 5000, 8192));
    if (row.held) {
        EXPECT_EQ(host_call_count() - before, 0) << "the region at the policy's entry was read";
    }
}

INSTANTIATE_TEST_SUITE_P(policies, read_ahead_policy, ::testing::ValuesIn(policy_cases),
                         [](const ::testing::TestParamInfo<policy_case>& info) {
                             return std::string(info.param.name);
                         });

// Every entry of the current directory as the program lists it: name, size and attributes.
std::vector<std::string> listing_now()
{
    std::vector<std::string> out;
    dos_find_entry entry;
    for (int got = dos_find_first("*.*", DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN, &entry); got == 0;
         got = dos_find_next(&entry))
        out.push_back(std::string(entry.name) + " " + std::to_string(entry.size) + " " +
                      std::to_string(int(entry.attributes)));
    return out;
}

// SUB holds long names, case twins, a read-only file and a directory; the root holds SUB.
void make_subdirectory(const std::string& root)
{
    std::string sub = root + "/SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sub + "/inner").c_str(), 0755), 0);
    write_file(sub + "/Long File Name.txt", numbered(10, 1));
    write_file(sub + "/case.txt", numbered(20, 2));
    write_file(sub + "/CASE.txt", numbered(30, 3));
    write_file(sub + "/.hidden", numbered(40, 4));
    write_file(sub + "/PROG.COM", numbered(3000, 5));
    write_file(sub + "/READ.ME", numbered(50, 6));
    ASSERT_EQ(chmod((sub + "/READ.ME").c_str(), 0444), 0);
}

TEST_F(read_ahead, a_subdirectory_listed_ahead_lists_as_the_host_does_without_a_host_call)
{
    make_subdirectory(tree.path);
    list_and_settle();
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    int64_t before = host_call_count();
    std::vector<std::string> ahead = listing_now();
    EXPECT_EQ(host_call_count() - before, 0) << "names and statuses came from the workers";

    dos_files_reset();
    ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
    ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    before = host_call_count();
    std::vector<std::string> now = listing_now();
    EXPECT_GT(host_call_count() - before, 0) << "listed by the program itself";
    EXPECT_EQ(ahead, now) << "names, aliases, sizes and attributes are the same";
    EXPECT_EQ(now.size(), size_t(7));
}

// Listings ahead reach below listings ahead: a directory two levels down is listed, and its
// program read, before the walk has listed the directory between.
TEST_F(read_ahead, a_directory_two_levels_down_is_listed_and_read_ahead)
{
    bytes content = numbered(5000, 7);
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sub + "/INNER").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sub + "/INNER/DEEP").c_str(), 0755), 0);
    write_file(sub + "/INNER/PROG.EXE", content);
    write_file(sub + "/INNER/notes.txt", numbered(10, 8));
    ASSERT_GE(list_and_settle(), 1) << "INNER\\PROG.EXE was read with the listing of INNER";
    // A directory's size is the host's, which differs between file systems.
    auto directory_line = [](const std::string& path, const char* name) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return std::string(name) + " " + std::to_string(st.st_size) + " 16";
    };
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    int64_t before = host_call_count();
    std::vector<std::string> expected_sub = {directory_line(sub + "/INNER", "INNER")};
    EXPECT_EQ(listing_now(), expected_sub);
    EXPECT_EQ(host_call_count() - before, 0) << "SUB came from the workers";
    ASSERT_EQ(dos_change_directory("INNER"), 0);
    before = host_call_count();
    std::vector<std::string> expected_inner = {directory_line(sub + "/INNER/DEEP", "DEEP"),
                                               "PROG.EXE 5000 32", "NOTES.TXT 10 32"};
    EXPECT_EQ(listing_now(), expected_inner);
    EXPECT_EQ(read_through("PROG.EXE", 0, 8192), text(content, 0, 8192));
    EXPECT_EQ(host_call_count() - before, 0) << "INNER and its program came from the workers";
}

TEST_F(read_ahead, a_directory_changed_after_its_listing_ahead_lists_its_new_contents)
{
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/KEEP.TXT", numbered(10, 1));
    write_file(sub + "/GONE.TXT", numbered(20, 2));
    list_and_settle();
    struct stat listed;
    ASSERT_EQ(stat(sub.c_str(), &listed), 0);
    write_file(sub + "/NEW.TXT", numbered(30, 3));
    ASSERT_EQ(unlink((sub + "/GONE.TXT").c_str()), 0);
    // Changes within one tick of the host's clock can leave the directory's times as they
    // were; this one is made to show.
    set_modified(sub, listed.st_mtime + 100);
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    std::vector<std::string> expected = {"KEEP.TXT 10 32", "NEW.TXT 30 32"};
    EXPECT_EQ(listing_now(), expected);
}

TEST_F(read_ahead, a_file_this_layer_creates_after_the_listing_ahead_is_listed)
{
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/KEEP.TXT", numbered(10, 1));
    list_and_settle();
    int handle = -1;
    ASSERT_EQ(dos_create_text("SUB\\MADE.TXT", &handle), 0);
    ASSERT_EQ(dos_close(handle), 0);
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    std::vector<std::string> expected = {"KEEP.TXT 10 32", "MADE.TXT 0 32"};
    EXPECT_EQ(listing_now(), expected);
}

TEST_F(read_ahead, a_forked_child_reads_its_files_itself_and_the_parent_goes_on)
{
    bytes content = numbered(5000, 5);
    write_file(tree / "A.EXE", content);
    write_file(tree / "B.COM", content);
    ASSERT_GE(list_and_settle(), 2) << "the parent's workers run";
    pid_t pid = fork();
    if (pid == 0) {
        int ok = list_and_settle() == 0 && read_through("A.EXE", 0, 8192) == text(content, 0, 8192);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_through("B.COM", 0, 8192), text(content, 0, 8192));
}

// The threads of this process now.
int threads_now()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The processor time this process has used, in microseconds.
long long cpu_us()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Once the files are read, the workers block: a second with nothing to do costs the process (in
// which only this thread runs otherwise, asleep) almost no processor time, and no worker keeps
// waking up.
TEST_F(read_ahead, idle_workers_use_no_processor_time)
{
    bytes content = numbered(5000, 9);
    write_file(tree / "A.EXE", content);
    write_file(tree / "B.COM", content);
    ASSERT_GE(list_and_settle(), 2);
    long long before = cpu_us();
    long wakes = dos_readahead_wake_count();
    timespec second{1, 0};
    nanosleep(&second, nullptr);
    long long used = cpu_us() - before;
    EXPECT_LT(used, 50000) << "microseconds of processor time over a second of waiting";
    EXPECT_LE(dos_readahead_wake_count() - wakes, 8) << "workers waking while idle";
}

// Once the walk is over the workers end (the process is back to this one thread); the next
// listing starts them again, and its files are read ahead as before.
TEST_F(read_ahead, workers_end_once_the_walk_is_over_and_start_again_with_the_next_listing)
{
    if (threads_now() == 0)
        GTEST_SKIP() << "no /proc/self/task here";
    bytes content = numbered(5000, 10);
    write_file(tree / "A.EXE", content);
    ASSERT_GE(list_and_settle(), 1);
    EXPECT_EQ(read_through("A.EXE", 0, 8192), text(content, 0, 8192));
    int threads = threads_now();
    for (int i = 0; i < 100 && threads > 1; i++) {
        timespec tenth{0, 100000000};
        nanosleep(&tenth, nullptr);
        threads = threads_now();
    }
    EXPECT_EQ(threads, 1) << "workers left running after the walk";

    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/B.COM", content);
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    ASSERT_GE(list_and_settle(), 1) << "the workers started again";
    EXPECT_GT(threads_now(), 1);
    int64_t calls = host_call_count();
    EXPECT_EQ(read_through("B.COM", 0, 8192), text(content, 0, 8192));
    EXPECT_EQ(host_call_count() - calls, 0) << "served from the window";
}

}  // namespace

namespace {

// The lean worker of a host of two usable cores, here on any host: it lists nothing ahead, but
// takes the statuses of the entries of the listing the walk is in, ahead of the walk, and reads
// its candidates.
struct lean_read_ahead : read_ahead {
    void SetUp() override
    {
        read_ahead::SetUp();
        if (!IsSkipped())
            dos_readahead_use_lean_worker();
    }
    void TearDown() override
    {
        read_ahead::TearDown();
        dos_readahead_allow_few_cores();  // the other cases want workers that list ahead
    }

    static std::string line(const dos_find_entry& entry)
    {
        return std::string(entry.name) + " " + std::to_string(entry.size) + " " +
               std::to_string(int(entry.attributes));
    }

    // Lists the rest of a listing as the walk does, reading each program file through; the
    // lines of the entries.
    static std::vector<std::string> walk_on(dos_find_entry& entry)
    {
        std::vector<std::string> out;
        while (dos_find_next(&entry) == 0) {
            out.push_back(line(entry));
            std::string name = entry.name;
            if (entry.size > 1024 &&
                (name.find(".COM") != std::string::npos || name.find(".EXE") != std::string::npos)) {
                EXPECT_NE(read_through(entry.name, 0, 8192), "!") << name;
            }
        }
        return out;
    }
};

// Five entries: the first the program looks up itself, the others the worker has taken by the
// time the program comes to them, with their programs.
void make_flat_files(const std::string& root)
{
    write_file(root + "/A.TXT", numbered(10, 1));
    write_file(root + "/B.COM", numbered(3000, 2));
    write_file(root + "/C.TXT", numbered(50, 3));
    ASSERT_EQ(chmod((root + "/C.TXT").c_str(), 0444), 0);
    write_file(root + "/D.EXE", numbered(2000, 4));
    write_file(root + "/E.TXT", numbered(0, 5));
}

TEST_F(lean_read_ahead, the_statuses_and_programs_ahead_of_the_walk_come_from_the_worker)
{
    make_flat_files(tree.path);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    EXPECT_EQ(line(entry), "A.TXT 10 32");
    EXPECT_EQ(dos_readahead_settle(), 2) << "both programs are held";
    int64_t before = host_call_count();
    std::vector<std::string> rest = walk_on(entry);
    EXPECT_EQ(host_call_count() - before, 0) << "statuses and programs came from the worker";
    std::vector<std::string> expected = {"B.COM 3000 32", "C.TXT 50 33", "D.EXE 2000 32",
                                         "E.TXT 0 32"};
    EXPECT_EQ(rest, expected) << "sizes and attributes as the host has them";
}

// Coming back from a subdirectory, the walk goes on in the listing above: the worker turns to it
// again, and what it took before the walk left is not used.
TEST_F(lean_read_ahead, back_from_a_subdirectory_the_worker_takes_the_rest_of_the_listing_above)
{
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/IN.COM", numbered(3000, 6));
    write_file(tree / "A.TXT", numbered(10, 1));
    write_file(tree / "X.TXT", numbered(20, 2));
    write_file(tree / "Y.TXT", numbered(30, 3));
    write_file(tree / "Z.COM", numbered(4000, 4));
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    ASSERT_EQ(line(entry), "A.TXT 10 32");
    ASSERT_EQ(dos_find_next(&entry), 0);
    ASSERT_EQ(std::string(entry.name), "SUB");
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    dos_find_entry inner;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &inner), 0);
    EXPECT_EQ(read_through("IN.COM", 0, 8192), text(numbered(3000, 6), 0, 8192));
    EXPECT_NE(dos_find_next(&inner), 0);
    ASSERT_EQ(dos_change_directory("\\"), 0);
    // X.TXT was never looked up, and is changed before the walk comes to it.
    ASSERT_EQ(chmod((tree / "X.TXT").c_str(), 0444), 0);
    ASSERT_EQ(dos_find_next(&entry), 0);
    EXPECT_EQ(line(entry), "X.TXT 20 33");
    dos_readahead_settle();
    int64_t before = host_call_count();
    std::vector<std::string> rest = walk_on(entry);
    EXPECT_EQ(host_call_count() - before, 0) << "the rest came from the worker";
    std::vector<std::string> expected = {"Y.TXT 30 32", "Z.COM 4000 32"};
    EXPECT_EQ(rest, expected);
}

// With statuses on request, as the walk lists: a program's status comes with the worker's read
// of it, and no file that no name makes a program is looked up at all.
struct lean_on_request : lean_read_ahead {
    void SetUp() override
    {
        lean_read_ahead::SetUp();
        dos_file_status_on_request(1);
    }
    void TearDown() override
    {
        dos_file_status_on_request(0);
        lean_read_ahead::TearDown();
    }
    // The rest of a listing as the walk takes it: the line of each program with its status
    // ("NAME gone" when that fails), each one of some size read through and checked.
    static std::vector<std::string> walk_programs(dos_find_entry& entry,
                                                  std::vector<std::string>* reads = nullptr)
    {
        std::vector<std::string> out;
        while (dos_find_next(&entry) == 0) {
            std::string name = entry.name;
            if (name.find(".COM") == std::string::npos && name.find(".EXE") == std::string::npos)
                continue;
            if (dos_find_take_status(&entry) != 0) {
                out.push_back(name + " gone");
                continue;
            }
            out.push_back(line(entry));
            if (entry.size > 1024 && reads != nullptr)
                reads->push_back(read_through(entry.name, 0, 8192));
        }
        return out;
    }
};

TEST_F(lean_on_request, a_programs_status_comes_with_the_workers_read_and_no_other_is_taken)
{
    make_flat_files(tree.path);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    EXPECT_EQ(dos_readahead_settle(), 2) << "both programs are held";
    int64_t before = host_call_count();
    std::vector<std::string> reads;
    std::vector<std::string> programs = walk_programs(entry, &reads);
    EXPECT_EQ(host_call_count() - before, 0) << "statuses and programs came from the worker";
    EXPECT_EQ(programs, (std::vector<std::string>{"B.COM 3000 32", "D.EXE 2000 32"}));
    EXPECT_TRUE(reads == (std::vector<std::string>{text(numbered(3000, 2), 0, 8192),
                                                   text(numbered(2000, 4), 0, 8192)}))
        << "each program's own bytes";
}

// A read made before the walk went down into a subdirectory gives no status after its return:
// the status is taken again, and a program changed meanwhile is read as it is now.
TEST_F(lean_on_request, back_from_a_subdirectory_a_program_changed_meanwhile_is_read_as_it_is)
{
    std::string sub = tree / "SUB";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/IN.COM", numbered(3000, 6));
    write_file(tree / "A.TXT", numbered(10, 1));
    write_file(tree / "Y.COM", numbered(3000, 3));
    write_file(tree / "Z.COM", numbered(4000, 4));
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    ASSERT_EQ(dos_find_next(&entry), 0);
    ASSERT_EQ(std::string(entry.name), "SUB");
    dos_readahead_settle();  // Y.COM and Z.COM are read
    ASSERT_EQ(dos_change_directory("SUB"), 0);
    dos_find_entry inner;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &inner), 0);
    EXPECT_EQ(read_through("IN.COM", 0, 8192), text(numbered(3000, 6), 0, 8192));
    write_file(tree / "Z.COM", numbered(5000, 5));
    EXPECT_NE(dos_find_next(&inner), 0);
    ASSERT_EQ(dos_change_directory("\\"), 0);
    std::vector<std::string> reads;
    EXPECT_EQ(walk_programs(entry, &reads),
              (std::vector<std::string>{"Y.COM 3000 32", "Z.COM 5000 32"}));
    EXPECT_TRUE(reads == (std::vector<std::string>{text(numbered(3000, 3), 0, 8192),
                                                   text(numbered(5000, 5), 0, 8192)}))
        << "Z.COM's new bytes";
}

// This layer's own changes after the worker's reads: the walk takes the status as it is now.
TEST_F(lean_on_request, a_program_this_layer_changes_is_taken_as_it_is_now)
{
    struct row {
        const char* what;
        int (*change)();
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {"made read-only", [] { return dos_set_attributes("D.EXE", DOS_ATTR_READONLY); },
         {"B.COM 3000 32", "D.EXE 2000 33"}},
        {"deleted", [] { return dos_delete("D.EXE"); }, {"B.COM 3000 32"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(tree.path);
        std::filesystem::create_directories(tree.path);
        make_flat_files(tree.path);
        dos_files_reset();
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
        dos_find_entry entry;
        ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
        ASSERT_EQ(dos_readahead_settle(), 2);
        ASSERT_EQ(r.change(), 0);
        EXPECT_EQ(walk_programs(entry), r.expected);
    }
}

// This layer changes an entry after the worker has taken the statuses: the walk lists the entry
// as it is now.
struct lean_change_case {
    const char* name;
    int (*change)();
    std::vector<std::string> expected;  // B.TXT .. E.TXT as listed after the change
};

void PrintTo(const lean_change_case& row, std::ostream* out)
{
    *out << row.name;
}

const lean_change_case lean_change_cases[] = {
    {"made_read_only", [] { return dos_set_attributes("D.EXE", DOS_ATTR_READONLY); },
     {"B.COM 3000 32", "C.TXT 50 33", "D.EXE 2000 33", "E.TXT 0 32"}},
    {"made_writable", [] { return dos_set_attributes("C.TXT", 0); },
     {"B.COM 3000 32", "C.TXT 50 32", "D.EXE 2000 32", "E.TXT 0 32"}},
    {"deleted", [] { return dos_delete("D.EXE"); },
     {"B.COM 3000 32", "C.TXT 50 33", "E.TXT 0 32"}},
};

struct lean_read_ahead_change : lean_read_ahead, ::testing::WithParamInterface<lean_change_case> {};

TEST_P(lean_read_ahead_change, an_entry_this_layer_changes_is_listed_as_it_is_now)
{
    const lean_change_case& row = GetParam();
    make_flat_files(tree.path);
    dos_find_entry entry;
    ASSERT_EQ(dos_find_first("*.*", DOS_ATTR_DIRECTORY, &entry), 0);
    dos_readahead_settle();
    ASSERT_EQ(row.change(), 0);
    EXPECT_EQ(walk_on(entry), row.expected);
}

INSTANTIATE_TEST_SUITE_P(changes, lean_read_ahead_change, ::testing::ValuesIn(lean_change_cases),
                         [](const ::testing::TestParamInfo<lean_change_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
