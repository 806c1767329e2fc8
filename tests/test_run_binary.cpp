// Whole runs of the program with standard output not a terminal: exit status and transcript.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace {

// A .com file that starts with these bytes is reported as MtE by the runs below, while one filled
// with 90h alone passes.
const bytes loop_head = {0xB8, 0x34, 0x12, 0x31, 0x84, 0x00, 0x01, 0x46, 0x90, 0x75, 0xF5};

const char usage[] =
    "\n VEXHOUND <path> [{-|/}Mono | Pause | Ofname | Zfname | Delete | Batch]\n";

// On the host a target is the C: drive plus the absolute host path.
std::string target(const temp_dir& dir, const std::string& relative = "")
{
    return "C:" + dir.path + (relative.empty() ? "" : "/" + relative);
}

// Changes ASCII letters only. The program shows the target in capitals, so expected paths are
// built with this.
std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

TEST(vexhound_program, exit_statuses_and_transcripts)
{
    temp_dir dir;
    write_file(dir / "tree/clean.com", bytes(3000, 0x90));
    write_file(dir / "tree/sub/notes.txt", bytes(3000, 0x90));
    write_file(dir / "bad/game.com", bytes_at(3000, 0, loop_head));
    std::filesystem::create_directories(dir / "empty");
    // Blank rows of the scan window never reach the transcript; the closing message comes after
    // the screen is given back, as plain lines.
    const std::string thanks = "\n Thank you for using Vexhound.\n";
    const std::string invalid = " Invalid directory given.\n";
    const std::string nothing = " Total files checked   = 0\n Total directories     = 0\n No viruses found.\n";
    // The slashes of the target stay as typed, while the name found by the walk is joined with a
    // backslash.
    std::string bad_path = upper(target(dir, "bad")) + "\\GAME.COM";
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string transcript;
    };
    // The shell sees only the low eight bits of an exit status, so -1 arrives as 255. In the clean
    // tree notes.txt is not counted as checked, but its directory is: one file, two directories. A
    // refused target still gets the summary with zero totals; a command line without a path gets
    // only the usage text.
    const row rows[] = {
        {"no_arguments", {}, 255, usage},
        {"switches_but_no_path", {"/B", "/GAMES"}, 255, usage},
        {"empty_tree", {target(dir, "empty"), "/B"}, 0,
         " Total files checked   = 0\n Total directories     = 1\n No viruses found.\n" + thanks},
        {"clean_tree", {"-b", target(dir, "tree")}, 0,
         " Total files checked   = 1\n Total directories     = 2\n No viruses found.\n" + thanks},
        {"final_key_wait_without_batch", {target(dir, "tree")}, 0,
         " Total files checked   = 1\n Total directories     = 2\n No viruses found.\n"
         " Press a key to continue . . .\n" + thanks},
        {"missing_directory", {target(dir, "none"), "/B"}, 255, invalid + nothing + thanks},
        {"target_is_a_file", {target(dir, "tree/clean.com"), "/B"}, 255, invalid + nothing + thanks},
        {"unmounted_drive", {"A:", "/B"}, 255, invalid + nothing + thanks},
        {"infected", {target(dir, "bad"), "/B"}, 1,
         " " + bad_path + std::string(60 - bad_path.size(), ' ') + "   MtE\n" +
             " Total files checked   = 1\n Total directories     = 1\n Infected files        = 1\n" +
             thanks},
    };
    for (const row& r : rows) {
        // The program's own path goes first as argv[0], and the row's arguments follow.
        std::vector<std::string> argv = {VEXHOUND_BINARY};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        program_result result = run_program(argv, dir.path);
        EXPECT_EQ(result.status, r.status) << r.name;
        EXPECT_EQ(result.out, r.transcript) << r.name;
    }
}

TEST(vexhound_program, delete_switch_removes_and_reports)
{
    temp_dir dir;
    write_file(dir / "bad/game.com", bytes_at(3000, 0, loop_head));
    // A clean neighbour of the infected file, which must survive /D.
    write_file(dir / "bad/other.com", bytes(3000, 0x90));
    // Read-only permission on the infected file must not stop the deletion.
    chmod((dir / "bad/game.com").c_str(), 0444);
    // The report name is given without a drive, as an absolute host path, and is read back from
    // that same place below.
    program_result result =
        run_program({VEXHOUND_BINARY, target(dir, "bad"), "/D", "/B", "/O" + dir.path + "/r.txt"}, dir.path);
    // Status 2 means that finds were deleted and no error was counted; without /D the same find
    // gives 1.
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "bad/game.com"));
    EXPECT_TRUE(std::filesystem::exists(dir / "bad/other.com"));
    std::string report = read_file(dir / "r.txt");
    // Built in mixed case and raised to capitals by the loop below, the way the report shows it: a
    // forward slash from the typed target, then a backslash before the file name.
    std::string path = "C:" + dir.path + "/BAD\\GAME.COM";
    for (char& c : path)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    EXPECT_NE(report.find(path), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nTotal files checked   = 2\r\n\r\nTotal directories     = 1\r\n"
                          "Infected files        = 1\r\n"),
              std::string::npos)
        << report;
}

}  // namespace
