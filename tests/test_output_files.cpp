// Whole runs whose report or zoo file cannot be made or cannot be written: a name that is a
// directory, a directory the user may not write, a read-only file, a link, a full disk. Creation
// failures give their message and the run goes on without that file; a failed write gives its
// message once, counts one error and ends the run with status 255.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "hostile_run.h"

namespace {

struct output_case {
    const char* name;
    void (*prepare)(const hostile_base&);
    std::vector<std::string> switches;
    bool unprivileged;        // permission bits only bind an unprivileged user
    const char* message;      // shown once
    const char* kept_file;    // the file that must be made all the same ("REPORT.TXT" or "ZOO.TXT")
    const char* untouched;    // a file whose contents must stay as they were, or nullptr
    const char* absent = nullptr;  // a file that must not come to exist, or nullptr
};

void make_directory(const hostile_base& base, const char* name, mode_t mode)
{
    std::string path = base.out + "/" + name;
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
}

void make_read_only_file(const hostile_base& base, const char* name)
{
    std::string path = base.out + "/" + name;
    write_file(path, std::string("earlier contents\n"));
    chmod(path.c_str(), 0444);
}

// name -> target in the output directory; the target holds "earlier contents" when it exists.
void make_link(const hostile_base& base, const char* name, const char* target, bool exists)
{
    if (exists)
        write_file(base.out + "/" + target, std::string("earlier contents\n"));
    symlink(target, (base.out + "/" + name).c_str());
}

const output_case output_cases[] = {
    {"report_name_is_a_directory",
     [](const hostile_base& b) { make_directory(b, "REPDIR", 0755); },
     {"/OREPDIR", "/ZZOO.TXT"}, false, "\r\n Cannot create output file.\r\n", "ZOO.TXT", nullptr},
    {"zoo_name_is_a_directory",
     [](const hostile_base& b) { make_directory(b, "ZOODIR", 0755); },
     {"/OREPORT.TXT", "/ZZOODIR"}, false, "\r\n Cannot create zoo file.\r\n", "REPORT.TXT",
     nullptr},
    {"report_in_a_read_only_directory",
     [](const hostile_base& b) { make_directory(b, "RO", 0555); },
     {"/ORO\\REPORT.TXT", "/ZZOO.TXT"}, true, "\r\n Cannot create output file.\r\n", "ZOO.TXT",
     nullptr},
    {"zoo_in_a_read_only_directory",
     [](const hostile_base& b) { make_directory(b, "RO", 0555); },
     {"/OREPORT.TXT", "/ZRO\\ZOO.TXT"}, true, "\r\n Cannot create zoo file.\r\n", "REPORT.TXT",
     nullptr},
    {"report_is_a_read_only_file",
     [](const hostile_base& b) { make_read_only_file(b, "OLD.TXT"); },
     {"/OOLD.TXT", "/ZZOO.TXT"}, true, "\r\n Cannot create output file.\r\n", "ZOO.TXT",
     "OLD.TXT"},
    {"zoo_is_a_read_only_file",
     [](const hostile_base& b) { make_read_only_file(b, "OLD.TXT"); },
     {"/OREPORT.TXT", "/ZOLD.TXT"}, true, "\r\n Cannot create zoo file.\r\n", "REPORT.TXT",
     "OLD.TXT"},
    // A name that is a link (to a file, or to nothing yet) must never write through the link.
    {"report_name_is_a_link_to_a_file",
     [](const hostile_base& b) { make_link(b, "REPORT.TXT", "OLD.TXT", true); },
     {"/OREPORT.TXT", "/ZZOO.TXT"}, false, "\r\n Cannot create output file.\r\n", "ZOO.TXT",
     "OLD.TXT"},
    {"zoo_name_is_a_dangling_link",
     [](const hostile_base& b) { make_link(b, "ZOO.TXT", "NEW.TXT", false); },
     {"/OREPORT.TXT", "/ZZOO.TXT"}, false, "\r\n Cannot create zoo file.\r\n", "REPORT.TXT",
     nullptr, "NEW.TXT"},
    // Root may write any file on the host, but a read-only file is one DOS will not create over
    // (as it will not delete one).
    {"report_is_a_read_only_file_as_root",
     [](const hostile_base& b) { make_read_only_file(b, "OLD.TXT"); },
     {"/OOLD.TXT", "/ZZOO.TXT"}, false, "\r\n Cannot create output file.\r\n", "ZOO.TXT",
     "OLD.TXT"},
    {"zoo_is_a_read_only_file_as_root",
     [](const hostile_base& b) { make_read_only_file(b, "OLD.TXT"); },
     {"/OREPORT.TXT", "/ZOLD.TXT"}, false, "\r\n Cannot create zoo file.\r\n", "REPORT.TXT",
     "OLD.TXT"},
};

void PrintTo(const output_case& c, std::ostream* out) { *out << c.name; }

class output_file_cannot_be_created : public testing::TestWithParam<output_case> {};

// The message has reached the transcript once, the run went on to its summary with status 0.
void expect_run_went_on(const hostile_base& base, const output_case& c, int status)
{
    std::string transcript = read_file(base.out + "/transcript.txt");
    EXPECT_EQ(status, 0) << transcript;
    // Before the screen is taken over, text goes out plainly with CR LF as a newline.
    std::string message = c.message;
    std::string plain = message.substr(2, message.size() - 4);
    EXPECT_EQ(occurrences(transcript, plain), 1u) << transcript;
    EXPECT_EQ(occurrences(transcript, "Press a key to continue . . ."), 1u) << transcript;
    run_totals shown = totals_of(transcript);
    EXPECT_EQ(shown.files, 1) << transcript;
    EXPECT_EQ(shown.directories, 1);
    EXPECT_TRUE(shown.no_viruses);

    std::string kept = read_file(base.out + "/" + c.kept_file);
    if (std::string(c.kept_file) == "ZOO.TXT") {
        EXPECT_EQ(kept.rfind("Zoo file created on: ", 0), 0u) << kept;
        EXPECT_EQ(per_file_lines(kept).tags.size(), 1u) << kept;
    } else {
        EXPECT_EQ(kept.rfind("Report file created on: ", 0), 0u) << kept;
        EXPECT_EQ(totals_of(kept).files, 1) << kept;
    }
    if (c.untouched) {
        EXPECT_EQ(read_file(base.out + "/" + c.untouched), "earlier contents\n");
    }
    if (c.absent) {
        std::string path = base.out + "/" + c.absent;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "created through a link: " << path;
    }
}

TEST_P(output_file_cannot_be_created, gives_the_message_and_the_run_goes_on)
{
    const output_case& c = GetParam();
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    write_file(base.tree + "/CLEAN.COM", clean_program());
    c.prepare(base);
    std::vector<std::string> arguments{dos_path(base.tree), "/B"};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    int status;
    if (c.unprivileged) {
        status = run_unprivileged([&] {
            int s = run_scanner(arguments, base.out, "", "").status;
            return s == -2 ? 201 : s;
        });
        if (status == -1)
            GTEST_SKIP() << "cannot drop root to an unprivileged user here";
        ASSERT_NE(status, 201) << "the run hung and was killed";
    } else {
        status = run_scanner(arguments, base.out, "", "").status;
        ASSERT_NE(status, -2) << "the run hung and was killed";
    }
    expect_run_went_on(base, c, status);
}

INSTANTIATE_TEST_SUITE_P(names, output_file_cannot_be_created, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<output_case>& info) {
                             return std::string(info.param.name);
                         });

// A 64 KB tmpfs filled to the last byte, so that every write to a file there fails.
struct full_disk {
    std::string path;
    bool mounted = false;
    explicit full_disk(const std::string& where) : path(where)
    {
        mkdir(path.c_str(), 0777);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
            return;
        mounted = true;
        int fd = open((path + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    ~full_disk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

struct full_disk_case {
    const char* name;
    std::vector<std::string> switches;
    const char* message;
    const char* kept_file;  // the other file, which records the error count when it is the report
};

const full_disk_case full_disk_cases[] = {
    {"report_on_a_full_disk", {"/OFULL\\REPORT.TXT", "/ZZOO.TXT"},
     " Error writing report file.", "ZOO.TXT"},
    {"zoo_on_a_full_disk", {"/OREPORT.TXT", "/ZFULL\\ZOO.TXT"}, " Error writing zoo file.",
     "REPORT.TXT"},
};

void PrintTo(const full_disk_case& c, std::ostream* out) { *out << c.name; }

class output_file_cannot_be_written : public testing::TestWithParam<full_disk_case> {};

TEST_P(output_file_cannot_be_written, counts_one_error_and_the_run_goes_on)
{
    const full_disk_case& c = GetParam();
    hostile_base base;
    ASSERT_FALSE(base.path.empty());
    write_file(base.tree + "/CLEAN.COM", clean_program());
    write_file(base.tree + "/VIRUS.COM", infected_program());
    full_disk disk(base.out + "/FULL");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    std::vector<std::string> arguments{dos_path(base.tree), "/B"};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    scan_result r = run_scanner(arguments, base.out, "", "");
    ASSERT_NE(r.status, -2) << "the run hung and was killed";
    EXPECT_EQ(r.status, 255) << r.transcript;
    EXPECT_EQ(occurrences(r.transcript, c.message), 1u) << r.transcript;
    run_totals shown = totals_of(r.transcript);
    EXPECT_EQ(shown.files, 2) << r.transcript;
    EXPECT_EQ(shown.infected, 1);
    EXPECT_EQ(shown.errors, 1);
    std::string kept = read_file(base.out + "/" + c.kept_file);
    if (std::string(c.kept_file) == "REPORT.TXT") {
        EXPECT_EQ(totals_of(kept).errors, 1) << kept;
    } else {
        EXPECT_EQ(per_file_lines(kept).tags.size(), 1u) << kept;
    }
}

INSTANTIATE_TEST_SUITE_P(disks, output_file_cannot_be_written,
                         testing::ValuesIn(full_disk_cases),
                         [](const testing::TestParamInfo<full_disk_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
