// Whole runs of the real program over hostile trees: links that loop or lead out of the tree,
// FIFOs, sockets and devices named like programs, directories that cannot be entered, paths
// over the length limit, a deep tree, a crowded directory, a wide tree, names that are not DOS
// names, tiny files, EXE headers that point anywhere, and files truncated while the walk lists
// them.
//
// Every run must end (a hung run is killed and fails), with the exit status and totals that the
// tree calls for, per-file lines only for paths inside the tree and each at most once, nothing
// opened outside the tree or through a link, no FIFO opened, and nothing deleted without /D. With
// /D exactly the files reported as infected are gone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <set>

#include "hostile_run.h"

namespace {

// What a tree should give; paths are relative to the tree's DOS path ("\\SUB\\X.COM").
struct expectation {
    long files = 0;
    long directories = 1;
    long infected = 0;
    long errors = 0;
    long directory_errors = 0;  // of errors: directories that could not be entered
    bool exact_paths = false;   // check the two sets below
    std::set<std::string> report_paths;
    std::set<std::string> zoo_errors;
};

// What a builder planted: host paths (relative to the tree) of reachable infected files, and
// host paths that the program must never open.
struct planted {
    std::set<std::string> infected;
    std::vector<std::string> never_opened;
};

int expected_status(const expectation& e, bool deleting)
{
    if (e.errors > 0)
        return 255;
    if (e.infected > 0)
        return deleting ? 2 : 1;
    return 0;
}

void put(const hostile_base& base, planted& p, const std::string& name, const bytes& content,
         bool infected = false)
{
    write_file(base.tree + "/" + name, content);
    if (infected)
        p.infected.insert("/" + name);
}

// Opens of watched paths (a watched directory also reports opens of its entries).
struct open_watch {
    int fd = -1;
    std::map<int, std::string> watched;
    open_watch()
    {
#ifdef __linux__
        fd = inotify_init1(IN_NONBLOCK);
#endif
    }
    ~open_watch()
    {
        if (fd >= 0)
            close(fd);
    }
    void add(const std::string& path)
    {
#ifdef __linux__
        int wd = fd >= 0 ? inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) : -1;
        if (wd >= 0)
            watched[wd] = path;
#endif
    }
    std::vector<std::string> opened()
    {
        std::vector<std::string> paths;
#ifdef __linux__
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer) : -1;
            if (n <= 0)
                break;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->mask & IN_OPEN)
                    paths.push_back(watched[event->wd] +
                                    (event->len ? "/" + std::string(event->name) : ""));
                at += sizeof(inotify_event) + event->len;
            }
        }
#endif
        return paths;
    }
};

// The checks every run gets.
void check_run(const hostile_base& base, const expectation& e, const planted& p, bool deleting,
               const scan_result& r, const std::map<std::string, std::string>& tree_before,
               const std::map<std::string, std::string>& outside_before)
{
    ASSERT_NE(r.status, -2) << "the run hung and was killed\n" << r.transcript;
    EXPECT_EQ(r.status, expected_status(e, deleting)) << r.transcript;

    run_totals totals = totals_of(r.report);
    EXPECT_EQ(totals.files, e.files);
    EXPECT_EQ(totals.directories, e.directories);
    EXPECT_EQ(totals.infected, e.infected);
    EXPECT_EQ(totals.no_viruses, e.infected == 0);
    EXPECT_EQ(totals.errors, e.errors);
    run_totals shown = totals_of(r.transcript);
    EXPECT_EQ(shown.files, totals.files) << r.transcript;
    EXPECT_EQ(shown.directories, totals.directories);
    EXPECT_EQ(shown.infected, totals.infected);
    EXPECT_EQ(shown.errors, totals.errors);

    std::string prefix = dos_path(base.tree);
    file_lines report = per_file_lines(r.report);
    file_lines zoo = per_file_lines(r.zoo);
    EXPECT_TRUE(report.twice.empty()) << "listed twice in the report: " << report.twice[0];
    EXPECT_TRUE(zoo.twice.empty()) << "listed twice in the zoo file: " << zoo.twice[0];
    EXPECT_EQ(long(report.tags.size()), e.infected);
    long passed = 0, failed = 0;
    std::set<std::string> report_paths, zoo_errors;
    for (auto& [path, tag] : report.tags) {
        EXPECT_EQ(path.rfind(prefix + "\\", 0), 0u) << "outside the tree: " << path;
        EXPECT_EQ(zoo.tags.count(path), 0u) << "both infected and not: " << path;
        report_paths.insert(path.substr(std::min(path.size(), prefix.size())));
    }
    for (auto& [path, tag] : zoo.tags) {
        EXPECT_EQ(path.rfind(prefix + "\\", 0), 0u) << "outside the tree: " << path;
        EXPECT_TRUE(tag == "PASSED" || tag == "ERROR") << path << " " << tag;
        (tag == "PASSED" ? passed : failed) += 1;
        if (tag == "ERROR")
            zoo_errors.insert(path.substr(std::min(path.size(), prefix.size())));
    }
    EXPECT_EQ(failed, e.errors);
    EXPECT_EQ(passed + failed - e.directory_errors + long(report.tags.size()), e.files);
    if (e.exact_paths) {
        EXPECT_EQ(report_paths, e.report_paths);
        EXPECT_EQ(zoo_errors, e.zoo_errors);
    }

    std::map<std::string, std::string> tree_after = snapshot(base.tree);
    EXPECT_EQ(snapshot(base.outside), outside_before) << "something outside the tree changed";
    if (!deleting) {
        EXPECT_EQ(tree_after, tree_before) << "the tree changed without /D";
        return;
    }
    std::set<std::string> removed;
    for (auto& [path, kind] : tree_before) {
        auto it = tree_after.find(path);
        if (it == tree_after.end())
            removed.insert(path);
        else
            EXPECT_EQ(it->second, kind) << path;
    }
    EXPECT_EQ(tree_after.size() + removed.size(), tree_before.size()) << "entries appeared";
    EXPECT_EQ(removed, p.infected) << "with /D exactly the infected files go";
    EXPECT_EQ(long(removed.size()), long(report.tags.size()));
    if (e.exact_paths) {
        // Host names here are DOS names, so each removed file is named in the report as is.
        std::set<std::string> removed_as_reported;
        for (const std::string& path : removed)
            removed_as_reported.insert(dos_path(base.tree + path));
        std::set<std::string> reported;
        for (auto& [path, tag] : report.tags)
            reported.insert(path);
        EXPECT_EQ(removed_as_reported, reported);
    }
}

// Builders: each fills base.tree (and base.outside) and says what the run should find.

expectation links_and_special_files(const hostile_base& base, planted& p)
{
    put(base, p, "CLEAN.COM", clean_program());
    put(base, p, "SUB/INFECT.COM", infected_program(), true);
    write_file(base.outside + "/EVIL.COM", infected_program());
    write_file(base.outside + "/OSUB/EVIL2.EXE", exe_program(2, 0, 0));
    std::string t = base.tree + "/";
    EXPECT_EQ(symlink(".", (t + "LOOP").c_str()), 0);
    EXPECT_EQ(symlink("..", (t + "SUB/BACK").c_str()), 0);
    EXPECT_EQ(symlink(base.outside.c_str(), (t + "OUT").c_str()), 0);
    EXPECT_EQ(symlink((base.outside + "/EVIL.COM").c_str(), (t + "LINK.COM").c_str()), 0);
    EXPECT_EQ(symlink("nowhere.com", (t + "DANGLE.COM").c_str()), 0);
    EXPECT_EQ(mkfifo((t + "FIFO.COM").c_str(), 0644), 0);
    EXPECT_EQ(mkfifo((t + "PIPE.EXE").c_str(), 0644), 0);
    EXPECT_EQ(symlink((t + "FIFO.COM").c_str(), (t + "LFIFO.COM").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%sSOCK.EXE", t.c_str());
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);  // the socket file stays
    // A character device like /dev/zero, where the system allows it.
    if (mknod((t + "ZERO.COM").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0)
        p.never_opened.push_back(t + "ZERO.COM");
    for (const char* name : {"FIFO.COM", "PIPE.EXE"})
        p.never_opened.push_back(t + name);
    p.never_opened.push_back(base.outside);
    p.never_opened.push_back(base.outside + "/OSUB");

    expectation e;
    e.files = 2;
    e.directories = 2;
    e.infected = 1;
    e.exact_paths = true;
    e.report_paths = {"\\SUB\\INFECT.COM"};
    return e;
}

// Directories of eight characters, one inside the other, past the 110-character limit; each
// holds a clean F.COM, and the first one too deep also an infected V.COM that must stay unseen.
expectation path_over_the_limit(const hostile_base& base, planted& p)
{
    const size_t limit = 110;
    std::string prefix = dos_path(base.tree);
    size_t entered = (limit - prefix.size()) / 9;
    std::string relative, dos_relative;
    expectation e;
    put(base, p, "F.COM", clean_program());
    for (size_t level = 1; level <= entered + 2; level++) {
        relative += "/ABCDEFGH";
        dos_relative += "\\ABCDEFGH";
        put(base, p, relative.substr(1) + "/F.COM", clean_program());
        if (level == entered + 1) {
            put(base, p, relative.substr(1) + "/V.COM", infected_program());
            e.zoo_errors.insert(dos_relative);
        }
    }
    e.files = long(entered) + 1;
    e.directories = long(entered) + 1;
    e.errors = 1;
    e.directory_errors = 1;
    e.exact_paths = true;
    return e;
}

expectation tree_40_levels_deep(const hostile_base& base, planted& p)
{
    std::string relative;
    for (int level = 0; level < 40; level++)
        relative += "D/";
    EXPECT_LE(dos_path(base.tree).size() + 80, 110u) << "base path too long for this case";
    put(base, p, "CLEAN.COM", clean_program());
    put(base, p, relative + "V.COM", infected_program(), true);
    expectation e;
    e.files = 2;
    e.directories = 41;
    e.infected = 1;
    e.exact_paths = true;
    std::string dos_relative;
    for (int level = 0; level < 40; level++)
        dos_relative += "\\D";
    e.report_paths = {dos_relative + "\\V.COM"};
    return e;
}

expectation crowded_directory(const hostile_base& base, planted& p)
{
    expectation e;
    for (int i = 1; i <= 20000; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "BIG/F%07d.COM", i);
        bool infected = i == 1 || i == 10000 || i == 20000;
        put(base, p, name, infected ? infected_program() : clean_program(), infected);
        if (infected)
            e.report_paths.insert("\\" + std::string(name).replace(3, 1, "\\"));
    }
    e.files = 20000;
    e.directories = 2;
    e.infected = 3;
    e.exact_paths = true;
    return e;
}

// More directories than the platform keeps tables for, each beside a file in the listing and
// holding two files whose names differ only in case: every file is scanned once, and with /D
// only the infected one of each pair goes.
expectation wide_tree(const hostile_base& base, planted& p)
{
    expectation e;
    for (int i = 0; i < 150; i++) {
        char directory[16], beside[16];
        std::snprintf(directory, sizeof directory, "D%03d", i);
        std::snprintf(beside, sizeof beside, "D%03dX.COM", i);
        put(base, p, std::string(directory) + "/a.com", clean_program());
        put(base, p, std::string(directory) + "/A.COM", infected_program(), true);
        put(base, p, beside, clean_program());
        e.report_paths.insert("\\" + std::string(directory) + "\\A.COM");
    }
    e.files = 450;
    e.directories = 151;
    e.infected = 150;
    e.exact_paths = true;
    return e;
}

// Host names that are no DOS names get aliases; each file must be scanned once, under one name,
// and with /D only the infected ones may go, not the files whose names differ only in case.
expectation names_that_are_not_dos_names(const hostile_base& base, planted& p)
{
    long files = 0;
    auto add = [&](const std::string& name, const bytes& content, bool infected = false) {
        put(base, p, name, content, infected);
        files++;
    };
    add("my program.com", infected_program(), true);
    add("a very long file name.exe", exe_program(2, 0, 0));
    add("\xe9t\xe9.com", clean_program());
    add("caf\xc3\xa9.com", clean_program());
    add(".hidden.com", clean_program());
    add("case.com", clean_program());
    add("CASE.COM", clean_program());
    add("Case.Com", infected_program(), true);
    add("new\nline.com", clean_program());
    add("sub dir/inner file.com", infected_program(), true);
    add(".dotdir/INSIDE.COM", clean_program());
    add("Twin/A.COM", clean_program());  // two directories whose names differ only in case
    add("twin/B.COM", infected_program(), true);
    for (int i = 0; i < 30; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "long name collision %02d.com", i);
        add(name, clean_program());
    }
    expectation e;
    e.files = files;
    e.directories = 5;
    e.infected = 4;
    return e;
}

expectation empty_and_tiny_files(const hostile_base& base, planted& p)
{
    put(base, p, "EMPTY.COM", {});
    put(base, p, "ONE.COM", {0xE9});
    put(base, p, "K1024.COM", infected_program(1024));  // not a candidate: exactly 1024 bytes
    put(base, p, "K1025.COM", infected_program(1025), true);
    chmod((base.tree + "/K1025.COM").c_str(), 0444);  // read-only: /D removes it all the same
    put(base, p, "OK.EXE", exe_program(2, 0, 0));
    put(base, p, "EMPTY.EXE", {});
    expectation e;
    e.files = 2;
    e.infected = 1;
    e.exact_paths = true;
    e.report_paths = {"\\K1025.COM"};
    return e;
}

expectation headers_pointing_anywhere(const hostile_base& base, planted& p)
{
    put(base, p, "PASTEND.EXE", exe_program(0x7000, 0, 0));
    put(base, p, "BIGCS.EXE", exe_program(0x1000, 0x1000, 0));   // 128 KB into a 1 KB file
    put(base, p, "NEGATIVE.EXE", exe_program(2, 0x8000, 0));     // before the start of the file
    put(base, p, "ATSIZE.EXE", exe_program(0x41, 0, 0, 0x410));  // exactly at the end
    put(base, p, "NOTMZ.EXE", exe_program(2, 0, 0, 1025, "XY"));
    put(base, p, "BEFORE.EXE", exe_program(0x20, 0xFFF0, 0x100));  // just after the header
    put(base, p, "ZMSIG.EXE", exe_program(2, 0, 0, 1025, "ZM"));
    put(base, p, "COMEND.COM", bytes_at(1025, 0, {0xE9, 0xFE, 0x03}));   // jump to the end
    put(base, p, "COMWRAP.COM", bytes_at(1025, 0, {0xE9, 0xFF, 0xFF}));  // wraps to offset 2
    bytes infected_exe = exe_program(2, 0, 0, 1100);
    bytes loop = infected_program(15);
    std::copy(loop.begin(), loop.end(), infected_exe.begin() + 32);
    put(base, p, "INFEXE.EXE", infected_exe, true);
    expectation e;
    e.files = 10;
    e.infected = 1;
    e.errors = 6;
    e.exact_paths = true;
    e.report_paths = {"\\INFEXE.EXE"};
    e.zoo_errors = {"\\PASTEND.EXE", "\\BIGCS.EXE", "\\NEGATIVE.EXE", "\\ATSIZE.EXE",
                    "\\NOTMZ.EXE", "\\COMEND.COM"};
    return e;
}

struct hostile_case {
    const char* name;
    expectation (*build)(const hostile_base&, planted&);
    bool deleting;  // run with /D
};

const hostile_case hostile_cases[] = {
    {"links_and_special_files", links_and_special_files, false},
    {"links_and_special_files_with_delete", links_and_special_files, true},
    {"path_over_the_limit", path_over_the_limit, false},
    {"tree_40_levels_deep", tree_40_levels_deep, false},
    {"tree_40_levels_deep_with_delete", tree_40_levels_deep, true},
    {"crowded_directory", crowded_directory, false},
    {"wide_tree", wide_tree, false},
    {"wide_tree_with_delete", wide_tree, true},
    {"names_that_are_not_dos_names", names_that_are_not_dos_names, false},
    {"names_that_are_not_dos_names_with_delete", names_that_are_not_dos_names, true},
    {"empty_and_tiny_files", empty_and_tiny_files, false},
    {"empty_and_tiny_files_with_delete", empty_and_tiny_files, true},
    {"headers_pointing_anywhere", headers_pointing_anywhere, false},
    {"headers_pointing_anywhere_with_delete", headers_pointing_anywhere, true},
};

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

class hostile_tree : public testing::TestWithParam<hostile_case> {};

void scan_hostile(const hostile_case& c, bool deleting)
{
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    planted p;
    expectation e = c.build(base, p);
    auto tree_before = snapshot(base.tree);
    auto outside_before = snapshot(base.outside);
    open_watch watch;
    for (const std::string& path : p.never_opened)
        watch.add(path);
    std::vector<std::string> arguments{dos_path(base.tree), "/B", "/OREPORT.TXT", "/ZZOO.TXT"};
    if (deleting)
        arguments.push_back("/D");
    scan_result r = run_scanner(arguments, base.out, base.out + "/REPORT.TXT",
                                base.out + "/ZOO.TXT");
    std::vector<std::string> opened = watch.opened();
    EXPECT_TRUE(opened.empty()) << "opened " << opened[0];
    check_run(base, e, p, deleting, r, tree_before, outside_before);
}

// Without /D nothing changes; with /D exactly the files reported as infected are gone.
TEST_P(hostile_tree, ends_with_the_right_totals_and_changes_only_what_it_may)
{
    scan_hostile(GetParam(), GetParam().deleting);
}

INSTANTIATE_TEST_SUITE_P(trees, hostile_tree, testing::ValuesIn(hostile_cases),
                         [](const testing::TestParamInfo<hostile_case>& info) {
                             return std::string(info.param.name);
                         });

// Directories without read or search permission, and a file without read permission: only an
// unprivileged user meets them, so the run happens in a child that has dropped root.
TEST(hostile_tree_unprivileged, unreadable_parts_are_errors_not_clean)
{
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    planted p;
    put(base, p, "OK.COM", clean_program());
    put(base, p, "SECRET.COM", clean_program());
    put(base, p, "FINE/INNER.COM", clean_program());
    const std::pair<const char*, mode_t> closed[] = {
        {"NOREAD", 0311}, {"NOEXEC", 0644}, {"NONE", 0000}};
    for (auto& [name, mode] : closed)
        put(base, p, std::string(name) + "/INFECT.COM", infected_program());
    for (auto& [name, mode] : closed)
        chmod((base.tree + "/" + name).c_str(), mode);
    chmod((base.tree + "/SECRET.COM").c_str(), 0000);
    auto tree_before = snapshot(base.tree);
    auto outside_before = snapshot(base.outside);

    int status = run_unprivileged([&] {
        scan_result r = run_scanner({dos_path(base.tree), "/B", "/OREPORT.TXT", "/ZZOO.TXT"},
                                    base.out, "", "");
        return r.status == -2 ? 201 : r.status;
    });
    if (status == -1)
        GTEST_SKIP() << "cannot drop root to an unprivileged user here";
    ASSERT_NE(status, 201) << "the run hung and was killed";
    scan_result r;
    r.status = status;
    r.transcript = read_file(base.out + "/transcript.txt");
    r.report = read_file(base.out + "/REPORT.TXT");
    r.zoo = read_file(base.out + "/ZOO.TXT");

    expectation e;
    e.files = 3;
    e.directories = 2;
    e.errors = 4;
    e.directory_errors = 3;
    e.exact_paths = true;
    e.zoo_errors = {"\\SECRET.COM", "\\NOREAD", "\\NOEXEC", "\\NONE"};
    check_run(base, e, p, false, r, tree_before, outside_before);
    EXPECT_EQ(occurrences(r.transcript, " Cannot enter directory."), 3u) << r.transcript;
    EXPECT_EQ(occurrences(r.transcript, " Error opening file."), 1u) << r.transcript;
}

// Files that shrink and grow again while the walk lists and reads them: every file ends as
// PASSED or ERROR, the counts agree with each other and with the status, nothing hangs.
TEST(hostile_tree_changing, files_truncated_while_listed)
{
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    planted p;
    const int count = 3000;
    std::vector<std::string> hosts;
    std::set<std::string> dos_names;
    for (int i = 1; i <= count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "T/T%07d.COM", i);
        put(base, p, name, clean_program(4096));
        hosts.push_back(base.tree + "/" + name);
        dos_names.insert(dos_path(base.tree) + "\\" + std::string(name).replace(1, 1, "\\"));
    }
    auto truncate_while_running = [&](const std::atomic<bool>& finished) {
        while (!finished) {
            for (const std::string& host : hosts)
                if (truncate(host.c_str(), 10) != 0 || finished)
                    break;
            for (const std::string& host : hosts)
                if (truncate(host.c_str(), 4096) != 0 || finished)
                    break;
        }
    };
    scan_result r = run_scanner({dos_path(base.tree), "/B", "/OREPORT.TXT", "/ZZOO.TXT"},
                                base.out, base.out + "/REPORT.TXT", base.out + "/ZOO.TXT",
                                truncate_while_running);
    ASSERT_NE(r.status, -2) << "the run hung and was killed";
    run_totals totals = totals_of(r.report);
    file_lines zoo = per_file_lines(r.zoo);
    long errors = 0;
    for (auto& [path, tag] : zoo.tags) {
        EXPECT_EQ(dos_names.count(path), 1u) << path;
        EXPECT_TRUE(tag == "PASSED" || tag == "ERROR") << tag;
        errors += tag == "ERROR";
    }
    EXPECT_TRUE(zoo.twice.empty());
    EXPECT_TRUE(per_file_lines(r.report).tags.empty());
    EXPECT_EQ(totals.directories, 2);
    EXPECT_LE(totals.files, count);
    EXPECT_EQ(totals.files, long(zoo.tags.size()));
    EXPECT_EQ(totals.errors, errors);
    EXPECT_EQ(r.status, errors > 0 ? 255 : 0);
    EXPECT_EQ(long(snapshot(base.tree).size()), count + 1) << "a file went missing";
}

}  // namespace
