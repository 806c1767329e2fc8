// walk_directory and delete_infected on fixture trees mounted as drive D:, with the real file
// scans. Each clean candidate's zoo line (full path and PASSED) shows that the walk handed it on,
// under which full path, and from a current directory where its short name opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "output/report.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/run_state.h"
#include "run/walk.h"

namespace {

// A COM head with a decryption-loop shape, the rest NOPs: MOV AX,1234h; XOR [SI+0100h],AX;
// INC SI; NOP; NOP; JNZ back to the MOV.
const bytes loop_head = {0xB8, 0x34, 0x12, 0x31, 0x84, 0x00, 0x01, 0x46, 0x90, 0x75, 0xF5};
// An EXE header: "MZ", two header paragraphs, entry at CS:IP 0:0, so NOPs from offset 32.
const bytes exe_head = {'M', 'Z', 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                        0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

std::string screen_row(int row)
{
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; column++)
        text += char(console_cell_at(row, column).character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The zoo file's per-file lines as "PATH TAG".
std::vector<std::string> zoo_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = text.find("\r\n\r\n");
    for (at = at == std::string::npos ? text.size() : at + 4; at < text.size();) {
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end - at);
        size_t tag = line.find_last_of(' ');
        std::string path = line.substr(0, line.find_last_not_of(' ', tag) + 1);
        lines.push_back(path + " " + line.substr(tag + 1));
        at = end + 2;
    }
    return lines;
}

class walk_test : public ::testing::Test {
protected:
    temp_dir dir, zoo_dir;
    void SetUp() override
    {
        dos_process_test_mode(1);
        console_reset_for_test(TEXT_MODE_MONO);
        keyboard_reset_for_test(-1);
        dos_files_reset();
        dos_file_status_on_request(1);  // as the run driver lists for the walk
        dos_interrupts_reset();
        run_state_reset();
        std::filesystem::remove_all(dir / "t");
        std::filesystem::create_directories(dir / "t");
        ASSERT_EQ(dos_mount_drive(3, (dir / "t").c_str()), 0);
        ASSERT_EQ(dos_mount_drive(4, zoo_dir.path.c_str()), 0);
        ASSERT_EQ(create_zoo_file("E:\\ZOO.TXT"), 0);
    }
    void TearDown() override
    {
        close_report_files();
        dos_run_exit_hooks();
        dos_interrupts_reset();
        dos_file_status_on_request(0);
    }
    void file(const std::string& relative, size_t size, const bytes& head = {})
    {
        write_file(dir / ("t/" + relative), bytes_at(size, 0, head));
    }
    // Enter target as the run driver does, then walk it; the zoo file's lines.
    std::vector<std::string> walk(const char* target)
    {
        EXPECT_EQ(dos_set_drive(3), 0);
        EXPECT_EQ(dos_change_directory(target), 0) << target;
        std::snprintf(run_state.target_path, sizeof run_state.target_path, "%s", target);
        walk_directory(run_state.target_path);
        close_report_files();
        return zoo_lines(read_file(zoo_dir / "ZOO.TXT"));
    }
    std::string current_directory()
    {
        char current[128] = "";
        dos_get_current_directory(3, current, sizeof current);
        return current;
    }
};

using lines = std::vector<std::string>;

TEST_F(walk_test, candidates_by_size_and_name)
{
    file("a.com", 1024);
    file("b.com", 1025);
    file("command.com", 30000);
    file("readme.txt", 5000);
    file("setup.exe", 2000, exe_head);
    file("small.exe", 10, exe_head);
    EXPECT_EQ(walk("D:\\"), (lines{"D:\\B.COM PASSED", "D:\\COMMAND.COM PASSED", "D:\\SETUP.EXE PASSED"}));
    EXPECT_EQ(run_state.com_count, 2);
    EXPECT_EQ(run_state.exe_count, 1);
    EXPECT_EQ(run_state.directories, 1);
    EXPECT_EQ(run_state.infected, 0);
    EXPECT_EQ(run_state.errors, 0);
}

TEST_F(walk_test, depth_first_with_shared_buffers_and_own_listings)
{
    file("a/deep/one.com", 2000);
    file("a/two.exe", 2000, exe_head);
    file("b/three.com", 2000);
    file("z.com", 2000);
    std::filesystem::create_directories(dir / "t/empty");
    EXPECT_EQ(walk("D:\\"), (lines{"D:\\A\\DEEP\\ONE.COM PASSED", "D:\\A\\TWO.EXE PASSED",
                                   "D:\\B\\THREE.COM PASSED", "D:\\Z.COM PASSED"}));
    EXPECT_EQ(run_state.directories, 5);
    EXPECT_STREQ(walk_paths.directory, "D:\\");
    EXPECT_EQ(current_directory(), "D:\\");
}

TEST_F(walk_test, target_below_the_root_and_root_typed_with_slash)
{
    struct row {
        const char* name;
        const char* target;
        lines zoo;
    };
    const row rows[] = {
        {"subdirectory_target", "D:\\SUB",
         {"D:\\SUB\\A\\X.COM PASSED", "D:\\SUB\\B\\Y.COM PASSED", "D:\\SUB\\Z.COM PASSED"}},
        {"slash_separators_kept", "D:/SUB",
         {"D:/SUB\\A\\X.COM PASSED", "D:/SUB\\B\\Y.COM PASSED", "D:/SUB\\Z.COM PASSED"}},
        {"root_typed_with_slash", "D:/",
         {"D:/SUB\\A\\X.COM PASSED", "D:/SUB\\B\\Y.COM PASSED", "D:/SUB\\Z.COM PASSED",
          "D:/TOP.COM PASSED"}},
        {"root_typed_with_backslash", "D:\\",
         {"D:\\SUB\\A\\X.COM PASSED", "D:\\SUB\\B\\Y.COM PASSED", "D:\\SUB\\Z.COM PASSED",
          "D:\\TOP.COM PASSED"}},
    };
    for (const row& r : rows) {
        SetUp();
        file("sub/a/x.com", 2000);
        file("sub/b/y.com", 2000);
        file("sub/z.com", 2000);
        file("top.com", 2000);
        EXPECT_EQ(walk(r.target), r.zoo) << r.name;
        EXPECT_STREQ(walk_paths.directory, r.target) << r.name;
    }
}

TEST_F(walk_test, hidden_entries_scanned_and_dot_names_not_entered)
{
    file(".hidden/in.com", 2000);
    file(".secret.com", 2000);
    lines zoo = walk("D:\\");
    ASSERT_EQ(zoo.size(), 2u);
    // Host names with a leading dot are hidden and listed under aliases without it.
    EXPECT_EQ(zoo[0].rfind("D:\\HIDDEN", 0), 0u) << zoo[0];
    EXPECT_NE(zoo[0].find("\\IN.COM PASSED"), std::string::npos) << zoo[0];
    EXPECT_NE(zoo[1].find(".COM PASSED"), std::string::npos) << zoo[1];
    EXPECT_EQ(run_state.directories, 2);  // the target and the hidden one; "." and ".." never
}

TEST_F(walk_test, directory_deeper_than_110_characters_is_an_error)
{
    // "D:" then twelve "\\AAAAAAAA" is 110 characters; a thirteenth level is one too many.
    std::string host = dir / "t", dos = "D:";
    for (int level = 0; level < 12; level++) {
        host += "/aaaaaaaa";
        dos += "\\AAAAAAAA";
    }
    write_file(host + "/last.com", bytes(2000, 0x90));
    write_file(host + "/bbbbbbbb/never.com", bytes(2000, 0x90));
    std::string reported = dos + "\\BBBBBBBB";
    EXPECT_EQ(walk("D:\\"), (lines{reported + " ERROR", dos + "\\LAST.COM PASSED"}));
    EXPECT_EQ(run_state.directories, 13);
    EXPECT_EQ(run_state.errors, 1);
    // The scan line start with the path (wrapped past column 80), then the message.
    bool shown = false;
    for (int row = 1; row + 2 <= SCREEN_ROWS; row++)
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
    chmod((dir / "t/locked").c_str(), 0700);
    close_report_files();
    chmod(zoo_dir.path.c_str(), 0777);  // the child writes its own zoo file here
    int status = run_unprivileged([&] {
        if (create_zoo_file("E:\\CHILD.TXT") != 0)
            return 2;
        dos_set_drive(3);
        dos_change_directory("D:\\");
        std::snprintf(run_state.target_path, sizeof run_state.target_path, "D:\\");
        walk_directory(run_state.target_path);
        close_report_files();
        int ok = run_state.errors == 1 && run_state.directories == 1 && run_state.com_count == 1 &&
                 screen_row(1) == " D:\\LOCKED" && screen_row(2) == " Cannot enter directory." &&
                 screen_row(3) == " D:\\OPEN.COM";
        return ok ? 0 : 1;
    });
    if (status == -1)
        GTEST_SKIP() << "cannot drop privileges to an unprivileged user";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zoo_lines(read_file(zoo_dir / "CHILD.TXT")),
              (lines{"D:\\LOCKED ERROR", "D:\\OPEN.COM PASSED"}));
}

TEST_F(walk_test, abort_flag_stops_before_the_next_entry)
{
    file("a/deep.com", 2000);
    file("z.com", 2000);
    run_state.abort_flag = 1;
    EXPECT_EQ(walk("D:\\"), lines{});
    EXPECT_EQ(run_state.directories, 1);
    EXPECT_EQ(run_state.com_count, 0);
    EXPECT_EQ(current_directory(), "D:\\");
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
        file("sub/bad.com", 2000, loop_head);
        file("sub/good.com", 2000);
        chmod((dir / "t/sub/bad.com").c_str(), 0444);
        run_state.delete_infected = r.delete_flag;
        EXPECT_EQ(walk("D:\\"), (lines{"D:\\SUB\\GOOD.COM PASSED"})) << r.name;
        EXPECT_EQ(run_state.infected, 1) << r.name;
        EXPECT_EQ(run_state.com_count, 2) << r.name;
        EXPECT_EQ(std::filesystem::exists(dir / "t/sub/bad.com"), !r.gone) << r.name;
        EXPECT_TRUE(std::filesystem::exists(dir / "t/sub/good.com")) << r.name;
    }
}

// A removal that fails (a directory the user may not write) is shown below the find's line and
// counted as an error; the file stays, with its attributes as they were.
TEST_F(walk_test, failed_removal_is_shown_and_counted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the case to an unprivileged child";
    struct row {
        const char* name;
        mode_t mode;
    } rows[] = {{"writable_file", 0644}, {"read_only_file", 0444}};
    for (const row& r : rows) {
        SetUp();
        file("sub/bad.com", 2000, loop_head);
        file("sub/good.com", 2000);
        chown((dir / "t/sub/bad.com").c_str(), 65534, 65534);
        chmod((dir / "t/sub/bad.com").c_str(), r.mode);
        chmod((dir / "t/sub").c_str(), 0555);  // nobody may delete in it
        int status = run_unprivileged([&] {
            dos_set_drive(3);
            dos_change_directory("D:\\");
            std::snprintf(run_state.target_path, sizeof run_state.target_path, "D:\\");
            run_state.delete_infected = 1;
            walk_directory(run_state.target_path);
            std::string path_row = screen_row(1);
            int ok = run_state.infected == 1 && run_state.errors == 1 &&
                     path_row.rfind(" D:\\SUB\\BAD.COM", 0) == 0 &&
                     path_row.find("MtE") != std::string::npos && screen_row(2) == "" &&
                     screen_row(3) == " Cannot delete file." &&
                     screen_row(4).rfind(" D:\\SUB\\GOOD.COM", 0) == 0;
            return ok ? 0 : 1;
        });
        chmod((dir / "t/sub").c_str(), 0755);
        if (status == -1)
            GTEST_SKIP() << "cannot drop privileges to an unprivileged user";
        EXPECT_EQ(status, 0) << r.name;
        struct stat st;
        ASSERT_EQ(stat((dir / "t/sub/bad.com").c_str(), &st), 0) << r.name;
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.name;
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
