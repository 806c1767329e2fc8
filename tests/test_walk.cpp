// walk_directory and delete_infected on fixture trees mounted as drive D:. The file scans are
// replaced in this program by a recorder, so each case sees exactly which candidates the walk
// handed on, under which full path and from which current directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "fixtures.h"
#include "output/report.h"
#include "output/scan_line.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "platform/dos_process.h"
#include "platform/keyboard.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

struct scan_call {
    std::string kind, name, full_path, directory;
    int32_t size;
};
std::vector<scan_call> calls;
// Names the recorder calls infected, and the name whose scan sets the abort flag.
std::vector<std::string> infected_names;
std::string abort_on;

int record_scan(const char* kind, const char* name, int32_t size)
{
    char directory[128] = "";
    dos_get_current_directory(dos_get_drive(), directory, sizeof directory);
    calls.push_back({kind, name, walk_paths.full_path, directory, size});
    if (abort_on == name)
        run_state.abort_flag = 1;
    for (const std::string& infected : infected_names)
        if (infected == name) {
            show_scan_line(" MtE \r\n\n");
            return 1;
        }
    show_scan_line("\r\n");
    return 0;
}

std::string screen_row(int row)
{
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; column++)
        text += char(console_cell_at(row, column).character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

}  // namespace

int scan_com_file(const char* name, int32_t file_size)
{
    return record_scan("COM", name, file_size);
}

int scan_exe_file(const char* name, int32_t file_size)
{
    return record_scan("EXE", name, file_size);
}

namespace {

class walk_test : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        console_reset_for_test(TEXT_MODE_MONO);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        run_state_reset();
        calls.clear();
        infected_names.clear();
        abort_on.clear();
        ASSERT_EQ(dos_mount_drive(3, dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        close_report_files();
        dos_run_exit_hooks();
    }
    void file(const std::string& relative, size_t size) { write_file(dir / relative, bytes(size, 0x90)); }
    // Enter target as the run driver does, then walk it.
    void walk(const char* target)
    {
        ASSERT_EQ(dos_set_drive(3), 0);
        ASSERT_EQ(dos_change_directory(target), 0) << target;
        std::snprintf(run_state.target_path, sizeof run_state.target_path, "%s", target);
        walk_directory(run_state.target_path);
    }
    std::vector<std::string> full_paths()
    {
        std::vector<std::string> paths;
        for (const scan_call& c : calls)
            paths.push_back(c.full_path);
        return paths;
    }
};

TEST_F(walk_test, candidates_by_size_and_name)
{
    file("a.com", 1024);
    file("b.com", 1025);
    file("command.com", 30000);
    file("readme.txt", 5000);
    file("setup.exe", 2000);
    file("small.exe", 10);
    walk("D:\\");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "COM");
    EXPECT_EQ(calls[0].name, "B.COM");
    EXPECT_EQ(calls[0].size, 1025);
    EXPECT_EQ(calls[0].full_path, "D:\\B.COM");
    EXPECT_EQ(calls[0].directory, "D:\\");
    EXPECT_EQ(calls[1].name, "COMMAND.COM");
    EXPECT_EQ(calls[1].size, 30000);
    EXPECT_EQ(calls[2].kind, "EXE");
    EXPECT_EQ(calls[2].full_path, "D:\\SETUP.EXE");
    EXPECT_EQ(run_state.exe_count, 1);
    EXPECT_EQ(run_state.com_count, 2);
    EXPECT_EQ(run_state.directories, 1);
    EXPECT_EQ(run_state.infected, 0);
}

TEST_F(walk_test, depth_first_with_shared_buffers_and_own_listings)
{
    file("a/deep/one.com", 2000);
    file("a/two.exe", 2000);
    file("b/three.com", 2000);
    file("z.com", 2000);
    std::filesystem::create_directories(dir / "empty");
    walk("D:\\");
    EXPECT_EQ(full_paths(), (std::vector<std::string>{"D:\\A\\DEEP\\ONE.COM", "D:\\A\\TWO.EXE",
                                                       "D:\\B\\THREE.COM", "D:\\Z.COM"}));
    EXPECT_EQ(calls[0].directory, "D:\\A\\DEEP");
    EXPECT_EQ(calls[3].directory, "D:\\");
    EXPECT_EQ(run_state.directories, 5);
    EXPECT_STREQ(walk_paths.directory, "D:\\");
    char current[128];
    ASSERT_EQ(dos_get_current_directory(3, current, sizeof current), 0);
    EXPECT_STREQ(current, "D:\\");
}

TEST_F(walk_test, target_below_the_root_and_root_typed_with_slash)
{
    struct row {
        const char* name;
        const char* target;
        std::vector<std::string> paths;
    };
    const row rows[] = {
        {"subdirectory_target", "D:\\SUB", {"D:\\SUB\\A\\X.COM", "D:\\SUB\\B\\Y.COM", "D:\\SUB\\Z.COM"}},
        {"slash_separators_kept", "D:/SUB", {"D:/SUB\\A\\X.COM", "D:/SUB\\B\\Y.COM", "D:/SUB\\Z.COM"}},
        {"root_typed_with_slash", "D:/", {"D:/SUB\\A\\X.COM", "D:/SUB\\B\\Y.COM", "D:/SUB\\Z.COM"}},
    };
    for (const row& r : rows) {
        SetUp();
        file("sub/a/x.com", 2000);
        file("sub/b/y.com", 2000);
        file("sub/z.com", 2000);
        walk(r.target);
        EXPECT_EQ(full_paths(), r.paths) << r.name;
        EXPECT_STREQ(walk_paths.directory, r.target) << r.name;
    }
}

TEST_F(walk_test, hidden_entries_scanned_and_dot_names_not_entered)
{
    file(".hidden/in.com", 2000);
    file(".secret.com", 2000);
    walk("D:\\");
    ASSERT_EQ(calls.size(), 2u);
    // Host names with a leading dot are hidden and listed under aliases without it.
    EXPECT_NE(calls[0].full_path.find("D:\\HIDDEN"), std::string::npos) << calls[0].full_path;
    EXPECT_NE(calls[0].full_path.find("\\IN.COM"), std::string::npos) << calls[0].full_path;
    EXPECT_NE(calls[1].name.find(".COM"), std::string::npos);
    EXPECT_EQ(run_state.directories, 2);  // the target and the hidden one; "." and ".." never
}

TEST_F(walk_test, directory_deeper_than_110_characters_is_an_error)
{
    // "D:" then twelve "\\AAAAAAAA" is 110 characters; the thirteenth level is one too many.
    std::string host = dir.path, dos = "D:";
    for (int level = 0; level < 12; level++) {
        host += "/aaaaaaaa";
        dos += "\\AAAAAAAA";
    }
    write_file(host + "/last.com", bytes(2000, 0x90));
    write_file(host + "/bbbbbbbb/never.com", bytes(2000, 0x90));
    walk("D:\\");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].full_path, dos + "\\LAST.COM");
    EXPECT_EQ(calls[0].full_path.size(), 119u);
    EXPECT_EQ(run_state.directories, 13);
    EXPECT_EQ(run_state.errors, 1);
    std::string reported = dos + "\\BBBBBBBB";
    // Scan line start, path padded, then the message on its own row.
    bool shown = false;
    for (int row = 1; row < SCREEN_ROWS; row++)
        if (screen_row(row) == " " + reported.substr(0, SCREEN_COLUMNS - 1) &&
            screen_row(row + 2) == " Cannot enter directory.")
            shown = true;
    EXPECT_TRUE(shown);
}

TEST_F(walk_test, unenterable_directory_is_reported_counted_and_zoo_listed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the case to an unprivileged child";
    file("locked/inside.com", 2000);
    file("open.com", 2000);
    chmod((dir / "locked").c_str(), 0700);
    temp_dir zoo_dir;  // a place the child may write its zoo file
    chmod(zoo_dir.path.c_str(), 0777);
    int status = run_unprivileged([&] {
        if (dos_mount_drive(4, zoo_dir.path.c_str()) != 0 || create_zoo_file("E:\\ZOO.TXT") != 0)
            return 2;
        walk("D:\\");
        close_report_files();
        int ok = calls.size() == 1 && calls[0].name == "OPEN.COM" && run_state.errors == 1 &&
                 run_state.directories == 1 && screen_row(1) == " D:\\LOCKED" &&
                 screen_row(2) == " Cannot enter directory." && screen_row(3) == " D:\\OPEN.COM";
        return ok ? 0 : 1;
    });
    if (status == -1)
        GTEST_SKIP() << "cannot drop privileges to an unprivileged user";
    ASSERT_EQ(status, 0);
    std::string zoo = read_file(zoo_dir / "ZOO.TXT");
    std::string line = "D:\\LOCKED" + std::string(64 - 9, ' ') + "  ERROR\r\n";
    ASSERT_GE(zoo.size(), line.size());
    EXPECT_EQ(zoo.substr(zoo.size() - line.size()), line);
}

TEST_F(walk_test, abort_unwinds_to_the_target_directory)
{
    file("a/b/c/deep.com", 2000);
    file("a/b/c/later.com", 2000);
    file("a/next.com", 2000);
    file("z.com", 2000);
    abort_on = "DEEP.COM";
    walk("D:\\");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].directory, "D:\\A\\B\\C");
    char current[128];
    ASSERT_EQ(dos_get_current_directory(3, current, sizeof current), 0);
    EXPECT_STREQ(current, "D:\\");
    EXPECT_STREQ(walk_paths.directory, "D:\\");
}

TEST_F(walk_test, infected_files_counted_and_deleted_with_delete_switch)
{
    struct row {
        const char* name;
        int delete_flag;
        bool gone;
    };
    const row rows[] = {
        {"kept_without_delete", 0, false},
        {"read_only_removed_with_delete", 1, true},
    };
    for (const row& r : rows) {
        SetUp();
        file("sub/bad.com", 2000);
        file("sub/good.com", 2000);
        chmod((dir / "sub/bad.com").c_str(), 0444);
        infected_names = {"BAD.COM"};
        run_state.delete_infected = r.delete_flag;
        walk("D:\\");
        EXPECT_EQ(run_state.infected, 1) << r.name;
        EXPECT_EQ(run_state.com_count, 2) << r.name;
        EXPECT_EQ(std::filesystem::exists(dir / "sub/bad.com"), !r.gone) << r.name;
        EXPECT_TRUE(std::filesystem::exists(dir / "sub/good.com")) << r.name;
    }
}

TEST_F(walk_test, delete_infected_of_a_missing_file_succeeds_quietly)
{
    run_state.delete_infected = 1;
    ASSERT_EQ(dos_set_drive(3), 0);
    ASSERT_EQ(dos_change_directory("D:\\"), 0);
    EXPECT_EQ(delete_infected("NONE.COM"), 0);
    EXPECT_EQ(screen_row(1), "");
}

}  // namespace
