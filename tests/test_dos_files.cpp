// The DOS view of the host file system: names and aliases, look-ups, listings, current
// directories on several drives, files, attributes, and the refusal of what is not a plain file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/files/dos_files_tables.h"
#include "platform/files/dos_names.h"
#include "platform/host/host_posix.h"
#include "tests/fixtures.h"

namespace {

// Drive numbers count from A: as 0, so 3 is D: and the 4 that a later test mounts is E:.
constexpr int DRIVE_D = 3;
// The widest search mask used here. Ordinary files are listed even with a mask of 0, so the
// archive bit does not have to be part of it.
constexpr uint8_t ALL_ENTRIES = DOS_ATTR_READONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM |
                                DOS_ATTR_DIRECTORY;

// Gives each test an empty host directory of its own, mounted as D: and made the current drive, so
// a DOS name without a drive or path is looked up directly in tree.
struct dos_files_test : ::testing::Test {
    temp_dir tree;
    void SetUp() override
    {
        dos_interrupts_reset();
        dos_files_reset();
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
    }
    // gtest calls TearDown before it destroys the fixture, so the layer lets go of the mount while
    // tree still exists.
    void TearDown() override { dos_files_reset(); }

    // Every name the current directory lists for pattern and attributes, in listing order.
    static std::vector<std::string> listing(const char* pattern = "*.*",
                                            uint8_t attributes = ALL_ENTRIES)
    {
        std::vector<std::string> names;
        dos_find_entry entry;
        // The entry carries the search from one call to the next, so the same object must be
        // passed on untouched. Any non-zero result ends the loop, which means a search that fails
        // at once gives an empty list, just as an empty directory would.
        for (int found = dos_find_first(pattern, attributes, &entry); found == 0;
             found = dos_find_next(&entry))
            names.push_back(entry.name);
        return names;
    }
    static std::string current(int drive)
    {
        // The extra character is for the terminating zero. A drive without a current directory,
        // such as one that is not mounted, comes back as "(none)", which cannot be mistaken for a
        // path because it has no drive letter.
        char text[PATH_TEXT_CHARS + 1];
        return dos_get_current_directory(drive, text, sizeof text) == 0 ? text : "(none)";
    }
    static std::string read_all(const char* name)
    {
        int handle = -1;
        if (dos_open_read(name, &handle) != 0)
            return "(cannot open)";
        std::string out;
        char buffer[64];
        // Longer files arrive in pieces of up to 64 bytes. Both the end of the file (0) and an
        // error (-1) stop the loop, so a read error shows up in a test as content that is too
        // short.
        for (int got; (got = dos_read(handle, buffer, sizeof buffer)) > 0;)
            out.append(buffer, size_t(got));
        dos_close(handle);
        return out;
    }
};

// Puts each host name through both conversions: the plain one, which only folds case and refuses
// what does not fit 8.3, and the alias one, which accepts every name in the table.
TEST(dos_names, plain_names_and_aliases)
{
    struct row {
        const char* what;
        const char* host;
        const char* plain;  // nullptr: not a valid DOS name
        const char* alias;  // with number 1
    };
    // An alias drops spaces and all dots but the last, turns characters DOS does not allow into
    // underscores, and cuts the base to make room for the number. "my program.exe" gives
    // MYPROGRAM, cut to MYPROG, then ~1 and EXE. In "caf\xc3\xa9.txt" the two high bytes become
    // one underscore each, hence CAF__~1.TXT. The extension is cut to three characters, so
    // "page.html" ends in HTM.
    const row rows[] = {
        {"upper 8.3", "COMMAND.COM", "COMMAND.COM", "COMMAN~1.COM"},
        {"lower 8.3", "setup.exe", "SETUP.EXE", "SETUP~1.EXE"},
        {"no extension", "readme", "README", "README~1"},
        {"punctuation allowed", "a!#$%&'(.)-@", "A!#$%&'(.)-@", "A!#$%&~1.)-@"},
        {"allowed set", "{x}^_`~.!", "{X}^_`~.!", "{X}^_`~1.!"},
        {"space", "my program.exe", nullptr, "MYPROG~1.EXE"},
        {"leading dot", ".profile", nullptr, "PROFIL~1"},
        {"leading dot with extension", ".config.sys", nullptr, "CONFIG~1.SYS"},
        {"long base", "verylongname.txt", nullptr, "VERYLO~1.TXT"},
        {"long extension", "page.html", nullptr, "PAGE~1.HTM"},
        {"several dots", "a.b.c.d", nullptr, "ABC~1.D"},
        {"plus and equals", "a+b=c.c", nullptr, "A_B_C~1.C"},
        {"high bytes", "caf\xc3\xa9.txt", nullptr, "CAF__~1.TXT"},
        {"trailing dot", "abc.", nullptr, "ABC~1"},
        {"nine characters", "dos-games", nullptr, "DOS-GA~1"},
    };
    for (const row& r : rows) {
        char plain[DOS_NAME_CHARS + 1];
        // The text in plain is looked at only when the result is 0; for a refused name nothing is
        // expected of the buffer.
        int valid = dos_plain_name(r.host, plain);
        if (r.plain) {
            EXPECT_EQ(valid, 0) << r.what;
            EXPECT_STREQ(plain, r.plain) << r.what;
        } else {
            EXPECT_EQ(valid, -1) << r.what;
        }
        // The alias is worked out for valid names too, because a valid name still needs one when
        // another host name in the directory folds to the same letters, as x.com does beside
        // X.COM.
        dos_alias_parts parts;
        dos_alias_parts_of(r.host, &parts);
        char alias[DOS_NAME_CHARS + 1];
        dos_alias_name(&parts, 1, alias);
        EXPECT_STREQ(alias, r.alias) << r.what;
    }
}

TEST(dos_names, alias_base_shrinks_as_the_number_grows)
{
    dos_alias_parts parts;
    dos_alias_parts_of("my program.exe", &parts);
    // Base, tilde and digits together never pass eight characters. One digit leaves six letters of
    // MYPROGRAM, two leave five, three leave four, and the six digits of 123456 leave just the M.
    const std::pair<int, const char*> rows[] = {
        {9, "MYPROG~9.EXE"}, {10, "MYPRO~10.EXE"}, {123, "MYPR~123.EXE"}, {99999, "MY~99999.EXE"}, {123456, "M~123456.EXE"}};
    for (const auto& [number, expected] : rows) {
        char alias[DOS_NAME_CHARS + 1];
        dos_alias_name(&parts, number, alias);
        EXPECT_STREQ(alias, expected) << number;
    }
}

TEST(dos_names, pattern_matching)
{
    struct row {
        const char* pattern;
        const char* name;
        int matches;
    };
    const row rows[] = {
        {"*.*", "COMMAND.COM", 1}, {"*.*", "README", 1},       {"*.COM", "COMMAND.COM", 1},
        {"*.COM", "SETUP.EXE", 0}, {"*.com", "A.COM", 1},      {"A?C.*", "ABC.TXT", 1},
        {"A?C.*", "AC.TXT", 0},    {"*", "README", 1},         {"*", "README.TXT", 0},
        {"AB*.C*", "ABXY.CO", 1},  {"ABC", "ABC", 1},          {"ABC", "ABCD", 0},
        {"???", "AB", 1},          {"*.?", "X.CO", 0},
    };
    for (const row& r : rows) {
        // Eight characters of base and three of extension, without a dot or a terminating zero, so
        // this must not be handled as a C string.
        char form[11];
        // An assertion rather than an expectation, since the match on the next line would
        // otherwise read a form that was not filled in.
        ASSERT_EQ(dos_pattern_form(r.pattern, form), 0) << r.pattern;
        EXPECT_EQ(dos_pattern_matches(form, r.name), r.matches) << r.pattern << " " << r.name;
    }
}

TEST_F(dos_files_test, directory_lists_in_byte_order_with_collisions_aliased)
{
    struct row {
        const char* host;
        const char* dos;
    };
    // In byte order: upper case before lower case, so X.COM keeps its name and x.com is aliased;
    // valid names are given before aliases, so AB~1.COM keeps its own.
    const row rows[] = {
        {".profile", "PROFIL~1"},   {"A B.COM", "AB~2.COM"},    {"AB~1.COM", "AB~1.COM"},
        {"README", "README"},       {"X.COM", "X.COM"},         {"Xy.Com", "XY.COM"},
        {"my program.exe", "MYPROG~1.EXE"}, {"my programs.exe", "MYPROG~2.EXE"},
        {"readme", "README~1"},     {"x.com", "X~1.COM"},
    };
    // X.COM and x.com, and README and readme, must be separate files, so the temporary directory
    // has to be on a host file system that tells case apart.
    for (const row& r : rows)
        write_file(tree / r.host, "x");
    // The order comes from the host names and not from the DOS names given to them: PROFIL~1 is
    // first because '.' sorts before the letters, and AB~2.COM comes before AB~1.COM because the
    // space in "A B.COM" sorts before the B in "AB~1.COM".
    std::vector<std::string> expected;
    for (const row& r : rows)
        expected.push_back(r.dos);
    EXPECT_EQ(listing(), expected);
}

TEST_F(dos_files_test, look_ups_by_alias_host_name_and_any_case)
{
    write_file(tree / "my program.exe", "long");
    write_file(tree / "X.COM", "upper");
    write_file(tree / "x.com", "lower");
    std::filesystem::create_directories(tree / "dos-games");
    write_file(tree / "dos-games/GAME.COM", "game");
    // An exact host name wins over a match that ignores case: "x.com" opens the lower-case file
    // although X.COM is the DOS name of the other one. "x.COM" is no host name at all, so it is
    // folded and finds X.COM. Both kinds of slash separate directories, and an alias may stand for
    // a directory in the middle of a path.
    const std::pair<const char*, const char*> rows[] = {
        {"MYPROG~1.EXE", "long"},  {"myprog~1.exe", "long"}, {"my program.exe", "long"},
        {"MY PROGRAM.EXE", "long"}, {"X.COM", "upper"},      {"x.com", "lower"},
        {"X~1.COM", "lower"},      {"x.COM", "upper"},      {"D:\\DOS-GAMES\\GAME.COM", "game"},
        {"D:/dos-games/game.com", "game"}, {"DOS-GA~1\\GAME.COM", "game"},
    };
    for (const auto& [name, content] : rows)
        EXPECT_EQ(read_all(name), content) << name;
    EXPECT_EQ(dos_change_directory("D:/DOS-GAMES"), 0);
    // "dos-games" has nine characters and so no plain DOS name. The directory was found by its
    // host name, yet the current directory is reported with the alias, whatever was typed.
    EXPECT_EQ(current(DRIVE_D), "D:\\DOS-GA~1");
}

TEST_F(dos_files_test, listing_resumes_after_a_nested_listing)
{
    for (const char* name : {"A.COM", "C.COM", "D.COM"})
        write_file(tree / name, "x");
    // B is not created separately; write_file has to make the parent directory too. The names are
    // chosen so that B falls in the middle of the outer listing, with entries still to come after
    // it.
    write_file(tree / "B/INNER1.TXT", "x");
    write_file(tree / "B/INNER2.TXT", "x");
    std::vector<std::string> seen;
    dos_find_entry outer;
    for (int found = dos_find_first("*.*", ALL_ENTRIES, &outer); found == 0;
         found = dos_find_next(&outer)) {
        seen.push_back(outer.name);
        if (outer.attributes & DOS_ATTR_DIRECTORY) {
            // While the inner listing runs, the current directory is a different one. The outer
            // search must therefore stay tied to the directory it began in and keep its place in
            // its own entry, not in state shared by all searches.
            ASSERT_EQ(dos_change_directory(outer.name), 0);
            for (const std::string& inner : listing())
                seen.push_back(" " + inner);
            ASSERT_EQ(dos_change_directory(".."), 0);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A.COM", "B", " INNER1.TXT", " INNER2.TXT",
                                              "C.COM", "D.COM"}));
}

TEST_F(dos_files_test, attribute_mask_and_attributes)
{
    write_file(tree / "PLAIN.COM", "x");
    write_file(tree / "RO.COM", "x");
    // The read-only attribute comes from the host's write permission, and the hidden one from a
    // leading dot in the host name, so the test sets up both through the host.
    chmod((tree / "RO.COM").c_str(), 0444);
    write_file(tree / ".hidden", "x");
    std::filesystem::create_directories(tree / "SUB");
    std::filesystem::create_directories(tree / ".hdir");
    struct row {
        const char* what;
        uint8_t mask;
        std::vector<std::string> names;
    };
    // The mask adds kinds of entry to the ordinary files and never takes those away. Read-only
    // files belong to the ordinary ones, so they appear under a mask of 0. An entry that is both
    // hidden and a directory, like .hdir, needs both bits, which is why HDIR~1 is found only in
    // the last row.
    const row rows[] = {
        {"ordinary files only", 0, {"PLAIN.COM", "RO.COM"}},
        {"read-only asks for nothing more", DOS_ATTR_READONLY, {"PLAIN.COM", "RO.COM"}},
        {"hidden", DOS_ATTR_HIDDEN, {"HIDDEN~1", "PLAIN.COM", "RO.COM"}},
        {"directories", DOS_ATTR_DIRECTORY, {"PLAIN.COM", "RO.COM", "SUB"}},
        {"everything", ALL_ENTRIES, {"HDIR~1", "HIDDEN~1", "PLAIN.COM", "RO.COM", "SUB"}},
    };
    for (const row& r : rows)
        EXPECT_EQ(listing("*.*", r.mask), r.names) << r.what;

    const std::pair<const char*, uint8_t> attributes[] = {
        {"PLAIN.COM", DOS_ATTR_ARCHIVE},
        {"RO.COM", DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY},
        {"HIDDEN~1", DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN},
        {"SUB", DOS_ATTR_DIRECTORY},
        {"HDIR~1", DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN},
    };
    for (const auto& [name, expected] : attributes) {
        // No expected value is 0xFF, so a call that reports success without storing anything is
        // noticed.
        uint8_t got = 0xFF;
        EXPECT_EQ(dos_get_attributes(name, &got), 0) << name;
        EXPECT_EQ(got, expected) << name;
    }
    // On a POSIX host, deleting depends on the permissions of the directory and not on those of
    // the file, so the host alone would let this through. The refusal has to come from the DOS
    // layer.
    EXPECT_EQ(dos_delete("RO.COM"), -1) << "read-only files are not deleted";
    // Setting attributes without the read-only bit gives the owner write permission back on the
    // host, which the stat below confirms; after that the same delete goes through.
    ASSERT_EQ(dos_set_attributes("RO.COM", DOS_ATTR_ARCHIVE), 0);
    struct stat st;
    ASSERT_EQ(stat((tree / "RO.COM").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    uint8_t got = 0;
    EXPECT_EQ(dos_get_attributes("RO.COM", &got), 0);
    EXPECT_EQ(got, DOS_ATTR_ARCHIVE);
    EXPECT_EQ(dos_delete("RO.COM"), 0);
    EXPECT_FALSE(std::filesystem::exists(tree / "RO.COM"));
    EXPECT_EQ(dos_delete("SUB"), -1) << "directories are not deleted";
}

TEST_F(dos_files_test, sizes_of_2_gib_and_more_read_as_the_largest_signed_size)
{
    // DOS programs see a signed 32-bit size. 0x7FFFFFFF still fits exactly; 0x80000000 is one more
    // and would turn negative if it were merely cut to 32 bits, and 5 GiB would come out as 1 GiB.
    // Both are held at 0x7FFFFFFF instead.
    const std::pair<int64_t, int32_t> rows[] = {
        {0, 0},
        {1025, 1025},
        {0x7FFFFFFE, 0x7FFFFFFE},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80000000LL, 0x7FFFFFFF},
        {5LL << 30, 0x7FFFFFFF},
    };
    int i = 0;
    for (const auto& [host_size, dos_size] : rows) {
        std::string name = "S" + std::to_string(i++) + ".COM";
        write_file(tree / name, "");
        ASSERT_EQ(truncate((tree / name).c_str(), off_t(host_size)), 0) << host_size;  // sparse
        dos_find_entry entry;
        // A name without wildcards is a pattern that matches just that file, so the first entry
        // found is the one made in this round.
        ASSERT_EQ(dos_find_first(name.c_str(), 0, &entry), 0) << name;
        EXPECT_EQ(entry.size, dos_size) << host_size;
    }
}

TEST_F(dos_files_test, names_hold_after_deletion_and_creation)
{
    write_file(tree / "X.COM", "upper");
    write_file(tree / "x.com", "lower");
    EXPECT_EQ(listing(), (std::vector<std::string>{"X.COM", "X~1.COM"}));
    ASSERT_EQ(dos_delete("X.COM"), 0);
    // The alias stays although X.COM has become free. A program that noted X~1.COM before the
    // deletion must still reach the same file by it.
    EXPECT_EQ(listing(), (std::vector<std::string>{"X~1.COM"}));
    EXPECT_EQ(read_all("X~1.COM"), "lower");
    EXPECT_EQ(read_all("X.COM"), "lower") << "a host name equal but for case";
    // A file made behind the layer's back, and one made through it, get fresh names.
    write_file(tree / "x.Com", "third");
    int handle = -1;
    ASSERT_EQ(dos_create_text("my Report.txt", &handle), 0);
    ASSERT_EQ(dos_close(handle), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"MYREPO~1.TXT", "X~2.COM", "X~1.COM"}));
    EXPECT_TRUE(std::filesystem::exists(tree / "my Report.txt")) << "created as typed";
    // Deleting through the host and creating again under the same name gives the name back.
    write_file(tree / "X.COM", "again");
    EXPECT_EQ(listing(), (std::vector<std::string>{"X.COM", "MYREPO~1.TXT", "X~2.COM",
                                                   "X~1.COM"}));
}

TEST_F(dos_files_test, current_directories_per_drive)
{
    std::filesystem::create_directories(tree / "ONE/TWO");
    temp_dir other;
    std::filesystem::create_directories(other / "GAMES");
    ASSERT_EQ(dos_mount_drive(4, other.path.c_str()), 0);  // E:
    EXPECT_EQ(current(DRIVE_D), "D:\\");
    EXPECT_EQ(dos_change_directory("ONE\\TWO"), 0);
    // A path with a drive letter and no leading slash starts from that drive's own current
    // directory, so this moves E: and leaves D: where it was.
    EXPECT_EQ(dos_change_directory("E:GAMES"), 0);
    EXPECT_EQ(current(DRIVE_D), "D:\\ONE\\TWO");
    EXPECT_EQ(current(4), "E:\\GAMES");
    EXPECT_EQ(dos_get_drive(), DRIVE_D) << "a change on another drive keeps the current drive";
    // From ONE\TWO the dots lead up to ONE and the name leads back down to TWO, so the result is
    // the same directory and no dots are left in the reported text.
    EXPECT_EQ(dos_change_directory("./../TWO/."), 0);
    EXPECT_EQ(current(DRIVE_D), "D:\\ONE\\TWO");
    EXPECT_EQ(dos_change_directory("E:\\"), 0);
    EXPECT_EQ(current(4), "E:\\");
    EXPECT_EQ(dos_change_directory("E:.."), -1) << "above the root";
    EXPECT_EQ(dos_change_directory("D:\\..\\ONE"), -1) << "above the root";
    // A leading slash without a drive letter means the root of the current drive, here D:, and the
    // trailing slash is ignored.
    EXPECT_EQ(dos_change_directory("\\ONE/"), 0);
    EXPECT_EQ(current(DRIVE_D), "D:\\ONE");
    EXPECT_EQ(dos_set_drive(0), -1) << "A: is not mounted";
    EXPECT_EQ(dos_change_directory("A:\\"), -1);
    EXPECT_EQ(current(0), "(none)");
    ASSERT_EQ(dos_set_drive(4), 0);
    // With E: current, the path still starts from D:\ONE, the current directory of D:. It goes up
    // to the root, down through ONE and TWO and up twice to the root again, where there is no
    // NONE.
    EXPECT_EQ(read_all("D:..\\ONE\\TWO\\..\\..\\NONE"), "(cannot open)");
}

TEST_F(dos_files_test, starts_on_c_at_the_host_working_directory)
{
    std::filesystem::create_directories(tree / "WORK/work dir");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((tree / "WORK/work dir").c_str()), 0);
    // The start directory is taken from the process during the reset, so the chdir must come
    // before it. The old directory is put back straight afterwards, which also shows that later
    // look-ups do not depend on where the process is.
    dos_files_reset();
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(dos_get_drive(), DOS_DRIVE_C);
    std::string start = current(DOS_DRIVE_C);
    EXPECT_EQ(start.substr(0, 3), "C:\\");
    // Guards the subtraction below: on a shorter text, size() - 14 would wrap round and substr
    // would throw. The tail compared there is exactly 14 characters long; what comes before it
    // depends on where the temporary directory lies.
    ASSERT_GT(start.size(), size_t(16));
    EXPECT_EQ(start.substr(start.size() - 14), "\\WORK\\WORKDI~1");
    write_file(tree / "WORK/work dir/HERE.TXT", "here");
    EXPECT_EQ(read_all("HERE.TXT"), "here") << "relative to the start-up directory";
    char absolute[PATH_TEXT_CHARS + 1];
    // Neither x nor y exists. The call works on text alone, and it joins with a backslash but
    // leaves the typed slash inside "x/y" as it is.
    ASSERT_EQ(dos_make_absolute("x/y", absolute, TARGET_PATH_CHARS), 0);
    EXPECT_EQ(std::string(absolute), start + "\\x/y");
}

TEST_F(dos_files_test, directory_paths_longer_than_the_walk_buffer_are_refused)
{
    // "D:" and twelve levels of "\\AAAAAAAA" make exactly 110 characters; a thirteenth is too many.
    std::string host = tree.path, dos = "D:";
    for (int level = 0; level < 13; level++) {
        host += "/AAAAAAAA";
        dos += "\\AAAAAAAA";
        // The directory is made on the host before each change, so when the thirteenth level is
        // refused the length is the only possible reason. That text has 2 + 13 * 9 = 119
        // characters.
        std::filesystem::create_directories(host);
        int expected = int(dos.size()) <= DIRECTORY_PATH_CHARS ? 0 : -1;
        EXPECT_EQ(dos_change_directory(dos.c_str()), expected) << dos.size();
    }
    // The refused change has left the current directory at the twelfth level, whose text fills the
    // limit exactly.
    EXPECT_EQ(current(DRIVE_D).size(), size_t(DIRECTORY_PATH_CHARS));
}

TEST_F(dos_files_test, bad_text_fails_cleanly)
{
    write_file(tree / "A.COM", "x");
    std::string too_long = "D:\\" + std::string(125, 'A');
    // These fail for different reasons: empty text, a control character, wildcards where one file
    // is meant, a drive that is not a letter, a second colon, too much text, and paths that name a
    // directory. The root has no entry of its own in any directory, so even its attributes cannot
    // be asked for, unlike those of SUB in the attribute test.
    const char* texts[] = {"", "A\x01.COM", "A*.COM", "A?.COM", "1:\\A.COM", "D:A:B",
                           too_long.c_str(), "D:\\", "D:", ".", ".."};
    for (const char* text : texts) {
        int handle = -1;
        uint8_t attributes;
        EXPECT_EQ(dos_open_read(text, &handle), -1) << text;
        EXPECT_EQ(dos_create_text(text, &handle), -1) << text;
        EXPECT_EQ(dos_get_attributes(text, &attributes), -1) << text;
        EXPECT_EQ(dos_delete(text), -1) << text;
    }
    // The last two are well-formed: NOWHERE does not exist, and A.COM exists but is a file.
    for (const char* text : {"", "A\x01", "*", "?", too_long.c_str(), "NOWHERE", "A.COM"})
        EXPECT_EQ(dos_change_directory(text), -1) << text;
    EXPECT_EQ(dos_open_read(nullptr, nullptr), -1);
    EXPECT_EQ(dos_change_directory(nullptr), -1);
    EXPECT_EQ(dos_read(12345, nullptr, 1), -1);
    EXPECT_EQ(dos_close(-1), -1);
    char small[4];
    // "D:\" and its terminating zero fill the four bytes exactly, so this is the smallest buffer
    // that succeeds. Once LONGNAME is current the same buffer is refused, not filled with a
    // shortened path.
    EXPECT_EQ(dos_get_current_directory(DRIVE_D, small, sizeof small), 0);
    EXPECT_EQ(dos_change_directory("D:\\"), 0);
    std::filesystem::create_directories(tree / "LONGNAME");
    ASSERT_EQ(dos_change_directory("LONGNAME"), 0);
    EXPECT_EQ(dos_get_current_directory(DRIVE_D, small, sizeof small), -1) << "does not fit";
}

TEST_F(dos_files_test, make_absolute)
{
    std::filesystem::create_directories(tree / "GAMES/OLD");
    ASSERT_EQ(dos_change_directory("GAMES\\OLD"), 0);
    struct row {
        const char* path;
        const char* expected;  // nullptr: fails
    };
    // Dots are resolved and a trailing slash is dropped, but the typed text otherwise stays: the
    // case of the drive letter in "d:new" and the forward slashes in "D:/home/ann" are kept. "A:\"
    // succeeds although A: is not mounted, since a full path needs nothing looked up; "A:x" fails
    // because it needs a current directory that A: does not have.
    const row rows[] = {
        {".", "D:\\GAMES\\OLD"},         {"..", "D:\\GAMES"},
        {"..\\..", "D:\\"},             {"..\\..\\..", nullptr},
        {"x", "D:\\GAMES\\OLD\\x"},      {"a/b/", "D:\\GAMES\\OLD\\a/b"},
        {"d:new", "d:\\GAMES\\OLD\\new"}, {"D:/home/ann", "D:/home/ann"},
        {"\\", "D:\\"},                  {"/", "D:/"},
        {"C:\\x\\.\\y\\..", "C:\\x"},     {"A:\\", "A:\\"},
        {"A:x", nullptr},                {"", nullptr},
    };
    for (const row& r : rows) {
        char out[PATH_TEXT_CHARS + 1];
        int result = dos_make_absolute(r.path, out, TARGET_PATH_CHARS);
        if (r.expected) {
            EXPECT_EQ(result, 0) << r.path;
            EXPECT_STREQ(out, r.expected) << r.path;
        } else {
            EXPECT_EQ(result, -1) << r.path;
        }
    }
    // "D:\\" and 122 characters make exactly 125; one more is too long.
    char out[PATH_TEXT_CHARS + 1];
    // The limit applies to the finished text, drive included. In the third row 1 + 60 + 1 + 61
    // typed characters and "D:" make 125; in the fourth the extra y makes 126. The two-part rows
    // show that the total counts and not the length of a single part.
    const std::pair<std::string, int> lengths[] = {
        {"\\" + std::string(122, 'x'), 0},
        {"\\" + std::string(123, 'x'), -1},
        {"\\" + std::string(60, 'x') + "\\" + std::string(61, 'y'), 0},
        {"\\" + std::string(60, 'x') + "\\" + std::string(62, 'y'), -1},
    };
    for (const auto& [path, expected] : lengths) {
        EXPECT_EQ(dos_make_absolute(path.c_str(), out, TARGET_PATH_CHARS), expected) << path.size();
        if (expected == 0) {
            EXPECT_EQ(strlen(out), size_t(TARGET_PATH_CHARS));
        }
    }
}

TEST_F(dos_files_test, read_seek_and_negative_offsets)
{
    write_file(tree / "DATA.BIN", "0123456789");
    int handle = -1;
    ASSERT_EQ(dos_open_read("DATA.BIN", &handle), 0);
    char buffer[16];
    // Seeking past the end succeeds and the read after it returns 0 bytes, not an error. -16
    // passed as unsigned is 4294967280 and counts as far past the end, not as a step back. The
    // final row goes back to offset 3 to show that the handle still works after those seeks.
    const std::pair<uint32_t, std::string> rows[] = {
        {0, "0123456789"}, {7, "789"}, {10, ""}, {11, ""},
        {uint32_t(int32_t(-16)), ""}, {0x7FFFFFFFu, ""}, {3, "3456789"},
    };
    for (const auto& [offset, expected] : rows) {
        ASSERT_EQ(dos_seek(handle, offset), 0) << offset;
        int got = dos_read(handle, buffer, sizeof buffer);
        ASSERT_GE(got, 0) << offset;
        EXPECT_EQ(std::string(buffer, size_t(got)), expected) << offset;
    }
    EXPECT_EQ(dos_close(handle), 0);
    EXPECT_EQ(dos_read(handle, buffer, 1), -1) << "closed";
}

TEST_F(dos_files_test, text_files_store_cr_lf_and_keep_the_typed_case)
{
    int handle = -1;
    ASSERT_EQ(dos_create_text("Report File.txt", &handle), 0);
    // The length counts the bytes passed in, here 8 with two line feeds. Ten bytes reach the file,
    // since a carriage return is added before each line feed.
    EXPECT_EQ(dos_write_text(handle, "one\ntwo\n", 8), 0);
    // A single write of 10001 bytes must arrive whole, with its one line feed expanded at the very
    // end.
    std::string big(10000, 'z');
    big += "\n";
    EXPECT_EQ(dos_write_text(handle, big.c_str(), int(big.size())), 0);
    EXPECT_EQ(dos_close(handle), 0);
    EXPECT_EQ(read_file(tree / "Report File.txt"), "one\r\ntwo\r\n" + big.substr(0, 10000) + "\r\n");
    // Creating it again under its alias truncates the same file.
    ASSERT_EQ(dos_create_text("REPORT~1.TXT", &handle), 0);
    EXPECT_EQ(dos_write_text(handle, "x\n", 2), 0);
    EXPECT_EQ(dos_close(handle), 0);
    EXPECT_EQ(read_file(tree / "Report File.txt"), "x\r\n");
    // Only one entry: the alias led to the existing "Report File.txt" and no second file called
    // REPORT~1.TXT was made on the host.
    EXPECT_EQ(listing(), (std::vector<std::string>{"REPORT~1.TXT"}));
}

TEST_F(dos_files_test, write_failure_is_reported)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full on this host";
    // Mounting D: again replaces the fixture's directory with /dev; the mount further down puts it
    // back before a real file is written.
    ASSERT_EQ(dos_mount_drive(DRIVE_D, "/dev"), 0);
    int handle = -1;
    ASSERT_EQ(dos_create_text("D:\\full", &handle), -1) << "a device is never opened";
    // A full disk is stood in for by an injected failure of the host write.
    ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
    ASSERT_EQ(dos_create_text("OUT.TXT", &handle), 0);
    EXPECT_EQ(dos_write_text(handle, "line\n", 5), 0);
    // The failure hits the next host call and is then used up: the write of "lost" returns -1,
    // while "next" goes through on the same handle. The file at the end therefore holds the lines
    // before and after, and nothing of the failed one.
    host_inject_failure(ENOSPC, 0);
    EXPECT_EQ(dos_write_text(handle, "lost\n", 5), -1) << "reported by the write itself";
    EXPECT_EQ(dos_write_text(handle, "next\n", 5), 0);
    EXPECT_EQ(dos_close(handle), 0);
    EXPECT_EQ(read_file(tree / "OUT.TXT"), "line\r\nnext\r\n");
}

TEST_F(dos_files_test, buffered_text_reaches_the_disk_when_written_out)
{
    int handle = -1;
    ASSERT_EQ(dos_create_text("OUT.TXT", &handle), 0);
    EXPECT_EQ(dos_write_text(handle, "head\n", 5), 0);
    // Buffering is turned on only after "head" has been written directly, so the file already has
    // that line when the buffer starts to fill.
    ASSERT_EQ(dos_buffer_text(handle, 1), 0);
    EXPECT_EQ(dos_write_text(handle, "one\n", 4), 0);
    EXPECT_EQ(read_file(tree / "OUT.TXT"), "head\r\n") << "waits in the buffer";
    EXPECT_EQ(dos_flush(handle), 0);
    EXPECT_EQ(read_file(tree / "OUT.TXT"), "head\r\none\r\n");
    EXPECT_EQ(dos_flush(handle), 0) << "nothing waits";

    // A failed write-out is reported by the flush; those bytes are lost, later ones are not.
    EXPECT_EQ(dos_write_text(handle, "lost\n", 5), 0);
    host_inject_failure(ENOSPC, 0);
    EXPECT_EQ(dos_flush(handle), -1);
    EXPECT_EQ(dos_write_text(handle, "kept\n", 5), 0);

    // A buffer that fills is written out by the write that filled it, CR LF pairs whole.
    std::string big(40000, 'z');
    big[32765] = '\n';
    big += "\n";
    EXPECT_EQ(dos_write_text(handle, big.c_str(), int(big.size())), 0);
    std::string stored = big.substr(0, 32765) + "\r\n" + big.substr(32766, 40000 - 32766) + "\r\n";
    // Nothing has been flushed since "kept" was written, so a file longer than these lines proves
    // that the large write itself sent data to the disk.
    EXPECT_GT(read_file(tree / "OUT.TXT").size(), std::string("head\r\none\r\nkept\r\n").size());

    ASSERT_EQ(dos_buffer_text(handle, 0), 0) << "writes out what waits";
    EXPECT_EQ(dos_write_text(handle, "end\n", 4), 0);
    EXPECT_EQ(read_file(tree / "OUT.TXT"), "head\r\none\r\nkept\r\n" + stored + "end\r\n");
    // "tail" is written directly and its line end goes into the buffer. Closing has to write that
    // out, after the bytes already in the file, for the last line to be complete.
    EXPECT_EQ(dos_write_text(handle, "tail", 4), 0);
    ASSERT_EQ(dos_buffer_text(handle, 1), 0);
    EXPECT_EQ(dos_write_text(handle, "\n", 1), 0);
    EXPECT_EQ(dos_close(handle), 0) << "close writes out";
    EXPECT_EQ(read_file(tree / "OUT.TXT"), "head\r\none\r\nkept\r\n" + stored + "end\r\ntail\r\n");
    EXPECT_EQ(dos_flush(handle), -1) << "closed";
}

TEST_F(dos_files_test, links_fifos_and_sockets_are_never_listed_nor_opened)
{
    write_file(tree / "REAL.COM", "real");
    std::filesystem::create_directories(tree / "REALDIR");
    write_file(tree / "REALDIR/IN.COM", "inside");
    // The link targets are relative, so the host resolves them inside the temporary directory.
    // Both lead to something that could be opened if it were named directly, so a refusal is due
    // to the link itself.
    symlink("REAL.COM", (tree / "LINK.COM").c_str());
    symlink("REALDIR", (tree / "LINKDIR").c_str());
    ASSERT_EQ(mkfifo((tree / "FIFO.COM").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = tree / "SOCK.COM";
    // A socket address has room for a short path only. If the temporary path is too long, no
    // socket is made, and the checks on SOCK.COM still hold because the name is then simply
    // missing.
    if (socket_path.size() < sizeof address.sun_path) {
        strcpy(address.sun_path, socket_path.c_str());
        bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"REAL.COM", "REALDIR"}));
    int handle = -1;
    // The FIFO shows why the kind of file matters before an ordinary open: opening one for reading
    // waits until somebody opens it for writing, and the test would hang here.
    for (const char* name : {"LINK.COM", "FIFO.COM", "SOCK.COM", "REALDIR"})
        EXPECT_EQ(dos_open_read(name, &handle), -1) << name;
    EXPECT_EQ(dos_create_text("FIFO.COM", &handle), -1);
    // A typed path may pass through a link to a directory.
    EXPECT_EQ(read_all("LINKDIR\\IN.COM"), "inside");
    EXPECT_EQ(dos_change_directory("LINKDIR"), 0);
    // The current directory keeps the name of the link that was typed, not that of REALDIR behind
    // it.
    EXPECT_EQ(current(DRIVE_D), "D:\\LINKDIR");
    EXPECT_EQ(dos_change_directory(".."), 0);
    EXPECT_EQ(current(DRIVE_D), "D:\\");
    close(sock);
}

TEST_F(dos_files_test, unlistable_directory_is_not_made_current)
{
    std::filesystem::create_directories(tree / "NOREAD");
    std::filesystem::create_directories(tree / "NOSEARCH");
    std::filesystem::create_directories(tree / "OPEN");
    std::filesystem::create_directories(tree / "NOREAD/Inner Dir");
    write_file(tree / "NOREAD/Inner Dir/FILE.COM", "inside");
    // With 0311 other users can pass through the directory but not list it; 0644 is the reverse
    // for them, since they can read the names but not reach anything inside. Changing to either is
    // refused.
    chmod((tree / "NOREAD").c_str(), 0311);
    chmod((tree / "NOSEARCH").c_str(), 0644);
    std::string root = tree.path;
    // Permission bits do not hold back the superuser, so the checks run without privileges. Each
    // step returns a number of its own, and the status compared at the end tells which one failed;
    // a negative status means the privileges could not be dropped.
    int status = run_unprivileged([&] {
        dos_files_reset();
        if (dos_mount_drive(DRIVE_D, root.c_str()) != 0)
            return 10;
        if (dos_change_directory("D:\\NOREAD") != -1)
            return 11;
        if (dos_change_directory("D:\\NOSEARCH") != -1)
            return 12;
        if (dos_change_directory("D:\\OPEN") != 0)
            return 13;
        int handle;
        if (dos_create_text("D:\\NOTMINE.TXT", &handle) != -1)
            return 14;
        // A path may pass through a directory that can be searched but not read, by the exact
        // host name only (no listing to find an alias or another case in).
        if (dos_change_directory("D:\\NOREAD\\Inner Dir") != 0)
            return 15;
        // Without a slash after the drive, the name is taken from Inner Dir, the directory just
        // made current, although its parent cannot be listed.
        if (dos_open_read("D:FILE.COM", &handle) != 0)
            return 16;
        dos_close(handle);
        if (dos_change_directory("D:\\NOREAD\\INNERD~1") != -1)
            return 17;
        dos_find_entry entry;
        if (dos_find_first("D:\\NOREAD\\*.*", ALL_ENTRIES, &entry) != -1)
            return 18;
        return 0;
    });
    if (status < 0)
        GTEST_SKIP() << "cannot drop privileges to test permissions";
    EXPECT_EQ(status, 0);
}

int critical_calls = 0;
int critical_code = 0;
// Stands in for a critical error handler: it notes the code and answers "fail", upon which the DOS
// call that met the error returns -1 to its caller.
int count_critical(int code)
{
    critical_calls++;
    critical_code = code;
    return DOS_CRITICAL_FAIL;
}

TEST_F(dos_files_test, device_error_goes_through_the_critical_error_vector)
{
    write_file(tree / "A.COM", "0123");
    dos_set_critical_error_vector(count_critical);
    critical_calls = 0;
    int handle = -1;
    ASSERT_EQ(dos_open_read("A.COM", &handle), 0);
    // EIO is a device error, so the read must call the handler once and pass it code 0x0B. The
    // handle stays open and is closed normally afterwards.
    host_inject_failure(EIO, 0);
    char buffer[8];
    EXPECT_EQ(dos_read(handle, buffer, sizeof buffer), -1);
    EXPECT_EQ(critical_calls, 1);
    EXPECT_EQ(critical_code, 0x0B);
    EXPECT_EQ(dos_close(handle), 0);
    // B.COM is not there anyway, so the open fails with or without the injected error. What counts
    // is that the handler is not called a second time.
    host_inject_failure(ENOENT, 0);
    EXPECT_EQ(dos_open_read("B.COM", &handle), -1);
    EXPECT_EQ(critical_calls, 1) << "a missing file is not a device error";
    // Takes back an injected failure that may not have been used up, so that it cannot hit a host
    // call in a later test.
    host_inject_failure(0, 0);
}

TEST_F(dos_files_test, many_directories_stay_bounded_and_keep_their_names)
{
    constexpr int DIRECTORIES = 600;
    for (int i = 0; i < DIRECTORIES; i++) {
        std::string dir = tree / ("D" + std::to_string(i));
        write_file(dir + "/X.COM", "upper");
        write_file(dir + "/x.com", "lower");
    }
    // D0 is the only directory with a deletion made through the layer. The walk over the other 599
    // then gives the layer every reason to drop its table.
    ASSERT_EQ(dos_change_directory("D0"), 0);
    ASSERT_EQ(dos_delete("X.COM"), 0);
    ASSERT_EQ(dos_change_directory(".."), 0);
    for (int i = 1; i < DIRECTORIES; i++) {
        std::string name = "D" + std::to_string(i);
        ASSERT_EQ(dos_change_directory(name.c_str()), 0);
        EXPECT_EQ(listing(), (std::vector<std::string>{"X.COM", "X~1.COM"}));
        ASSERT_EQ(dos_change_directory(".."), 0);
    }
    // The limit is half the number of directories walked, so it is passed if something stays
    // behind for each of them.
    EXPECT_LE(dos_files.live_nodes, 300) << "tables of directories left behind are let go";
    // A table that had a deletion is kept, so x.com keeps its alias; one let go reads the same.
    EXPECT_EQ(dos_change_directory("D0"), 0);
    // Read afresh, D0 would hold x.com alone, and that file would then be given the plain name
    // X.COM. Seeing X~1.COM proves that the earlier table is still there. D1 had no deletion, so
    // reading it again gives the same two names.
    EXPECT_EQ(listing(), (std::vector<std::string>{"X~1.COM"}));
    EXPECT_EQ(read_all("X~1.COM"), "lower");
    EXPECT_EQ(dos_change_directory("..\\D1"), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"X.COM", "X~1.COM"}));
    EXPECT_EQ(read_all("X~1.COM"), "lower");
}

// Statuses on request: a listing gives an entry without its status, and the caller takes it
// only for the entries it wants.
struct status_on_request : dos_files_test {
    void SetUp() override
    {
        // The base SetUp resets the file layer, so the mode is turned on after it; another test in
        // this group also turns it on again after its own reset.
        dos_files_test::SetUp();
        dos_file_status_on_request(1);
    }
    void TearDown() override
    {
        dos_file_status_on_request(0);
        dos_files_test::TearDown();
    }
    // "NAME size attributes" of an entry, its status taken first ("NAME gone" when that fails).
    static std::string taken(dos_find_entry& entry)
    {
        // Taking the status changes the entry in place: size and attributes are filled in and it
        // is no longer pending. A caller that wants the earlier values must copy them first.
        if (dos_find_take_status(&entry) != 0)
            return std::string(entry.name) + " gone";
        return std::string(entry.name) + " " + std::to_string(entry.size) + " " +
               std::to_string(int(entry.attributes));
    }
};

TEST_F(status_on_request, files_come_without_a_status_until_it_is_taken)
{
    write_file(tree / "A.COM", std::string(3000, 'a'));
    write_file(tree / "B.TXT", "b");
    ASSERT_EQ(chmod((tree / "B.TXT").c_str(), 0444), 0);
    write_file(tree / ".dot", "dd");
    std::filesystem::create_directories(tree / "SUB");
    std::vector<std::string> pending, statuses;
    dos_find_entry entry;
    for (int found = dos_find_first("*.*", ALL_ENTRIES, &entry); found == 0;
         found = dos_find_next(&entry)) {
        // Recorded before taken() fills the entry in. The text shows what the name and kind alone
        // can give: size 0, and attributes 32 for a file, 34 for a hidden one and 16 for a
        // directory.
        pending.push_back(std::string(entry.name) + (entry.status_pending ? " pending " : " ") +
                          std::to_string(entry.size) + " " + std::to_string(int(entry.attributes)));
        statuses.push_back(taken(entry));
        EXPECT_EQ(dos_find_take_status(&entry), 0) << "taken once, then nothing is pending";
    }
    // The size of a directory differs between host file systems, so the expected value is read
    // from the host and not written down here.
    struct stat sub_status;
    ASSERT_EQ(stat((tree / "SUB").c_str(), &sub_status), 0);
    const std::vector<std::string> expected_pending = {
        "DOT~1 pending 0 34", "A.COM pending 0 32", "B.TXT pending 0 32", "SUB pending 0 16"};
    // Besides the sizes, one attribute changes: B.TXT goes from 32 to 33, because the read-only
    // bit depends on the host's permissions, which the listing has not looked at.
    const std::vector<std::string> expected_statuses = {
        "DOT~1 2 34", "A.COM 3000 32", "B.TXT 1 33",
        "SUB " + std::to_string(sub_status.st_size) + " 16"};
    EXPECT_EQ(pending, expected_pending) << "names and the attributes a name gives";
    EXPECT_EQ(statuses, expected_statuses) << "as a listing with statuses gives them";
}

TEST_F(status_on_request, files_never_asked_for_cost_no_host_call)
{
    constexpr int FILES = 500;
    for (int i = 0; i < FILES; i++)
        write_file(tree / ("f" + std::to_string(i) + ".txt"), "x");
    write_file(tree / "PROG.COM", std::string(2000, 'p'));
    // Counted after the files have been made, so that only the listing and the one status are
    // measured.
    int64_t before = host_call_count();
    dos_find_entry entry;
    int listed = 0;
    std::string program;
    for (int found = dos_find_first("*.*", ALL_ENTRIES, &entry); found == 0;
         found = dos_find_next(&entry), listed++)
        if (std::string(entry.name) == "PROG.COM")
            program = taken(entry);
    EXPECT_EQ(listed, FILES + 1);
    EXPECT_EQ(program, "PROG.COM 2000 32");
    // 501 entries are listed, so even one host call per entry would go far beyond 16.
    EXPECT_LE(host_call_count() - before, 16) << "the listing's own calls and one status";
}

// What happens to a file between the listing and the status: the status says what a listing
// with statuses would have said then (the file is left out), never what the listing saw.
TEST_F(status_on_request, a_file_changed_before_its_status_is_taken_is_taken_as_it_is_now)
{
    struct row {
        const char* what;
        // A plain function pointer: the lambdas in the rows capture nothing and get the path as
        // their argument.
        void (*change)(const std::string& path);
        const char* expected;
    };
    const row rows[] = {
        {"grown", [](const std::string& path) { write_file(path, std::string(5000, 'g')); },
         "X.COM 5000 32"},
        {"made read-only", [](const std::string& path) { chmod(path.c_str(), 0444); },
         "X.COM 3000 33"},
        {"deleted", [](const std::string& path) { unlink(path.c_str()); }, "X.COM gone"},
        {"replaced by a FIFO",
         [](const std::string& path) {
             // mkfifo does not replace an existing name, so the file has to go first; the same
             // holds for the directory and the link below.
             unlink(path.c_str());
             mkfifo(path.c_str(), 0644);
         },
         "X.COM gone"},
        {"replaced by a directory",
         [](const std::string& path) {
             unlink(path.c_str());
             mkdir(path.c_str(), 0755);
         },
         "X.COM gone"},
        {"replaced by a link",
         [](const std::string& path) {
             unlink(path.c_str());
             symlink("Y.COM", path.c_str());
         },
         "X.COM gone"},
        // X.COM is a directory in the rows below.
        {"a directory, unchanged", [](const std::string&) {}, "X.COM (its size) 16"},
        {"a directory, removed", [](const std::string& path) { rmdir(path.c_str()); },
         "X.COM gone"},
        {"a directory, replaced by a file",
         [](const std::string& path) {
             rmdir(path.c_str());
             write_file(path, "f");
         },
         "X.COM gone"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Removes whatever the row before left under this name, be it a file, a FIFO, a link or a
        // directory.
        std::filesystem::remove_all(tree / "X.COM");
        // Only a description that begins with "a directory" starts with a directory. "replaced by
        // a directory" contains the words further on, so it starts with a file, as it should.
        if (std::string(r.what).rfind("a directory", 0) == 0)
            std::filesystem::create_directories(tree / "X.COM");
        else
            write_file(tree / "X.COM", std::string(3000, 'x'));
        write_file(tree / "Y.COM", std::string(3000, 'y'));
        // Each row starts with no names remembered from the one before. The mode, the mount and
        // the current drive are then set up again, as the test relies on all three.
        dos_files_reset();
        dos_file_status_on_request(1);
        ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
        ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
        dos_find_entry entry;
        ASSERT_EQ(dos_find_first("*.*", ALL_ENTRIES, &entry), 0);
        ASSERT_STREQ(entry.name, "X.COM");
        // The entry has been listed but its status has not been taken yet, so the change falls
        // exactly between the two.
        r.change(tree / "X.COM");
        std::string expected = r.expected;
        struct stat now;
        // Only the row with the unchanged directory has this text; its size is known only now,
        // from the host.
        if (expected.find("(its size)") != std::string::npos &&
            stat((tree / "X.COM").c_str(), &now) == 0)
            expected = "X.COM " + std::to_string(now.st_size) + " 16";
        EXPECT_EQ(taken(entry), expected);
        // The same entry goes on after a failed status: a file that is gone spoils neither the
        // place in the listing nor the entries that follow, and it does not count as a failure of
        // the listing.
        ASSERT_EQ(dos_find_next(&entry), 0) << "the listing goes on";
        EXPECT_EQ(taken(entry), "Y.COM 3000 32");
        EXPECT_FALSE(dos_find_failed(&entry));
    }
}

TEST(dos_files_cost, listing_and_opening_is_linear_in_host_calls)
{
    temp_dir tree;
    constexpr int FILES = 2000;
    for (int i = 0; i < FILES; i++)
        write_file(tree / ("f" + std::to_string(i) + ".com"), "x");
    // This test does not use the fixture, so it sets up the drive itself and resets the layer at
    // the end, before tree is destroyed.
    dos_files_reset();
    ASSERT_EQ(dos_mount_drive(DRIVE_D, tree.path.c_str()), 0);
    ASSERT_EQ(dos_set_drive(DRIVE_D), 0);
    int64_t before = host_call_count();
    dos_find_entry entry;
    int listed = 0;
    for (int found = dos_find_first("*.*", ALL_ENTRIES, &entry); found == 0;
         found = dos_find_next(&entry)) {
        int handle = -1;
        ASSERT_EQ(dos_open_read(entry.name, &handle), 0) << entry.name;
        char byte;
        ASSERT_EQ(dos_read(handle, &byte, 1), 1);
        dos_close(handle);
        listed++;
    }
    EXPECT_EQ(listed, FILES);
    // Per file: one status, the entry's path descriptor and its fstat, the open through it, read,
    // close; plus a few calls for the listing itself.
    EXPECT_LE(host_call_count() - before, int64_t(FILES) * 6 + 64);
    dos_files_reset();
}

}  // namespace

namespace {

// A child forked after the parent has opened files opens its own: the parent, which holds
// another file under the descriptor number the child is given, never has its file read instead.
TEST(host_open_read, a_forked_child_opens_its_own_file)
{
    temp_dir tree;
    write_file(tree.path + "/PARENT.BIN", bytes(64, 'P'));
    write_file(tree.path + "/CHILD.BIN", bytes(64, 'C'));
    int dir_fd = open(tree.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // Opened and closed before the fork, so that whatever a first open leaves behind in the
    // process is inherited by the child. Without this the case under test would not arise.
    int first = host_open_read(dir_fd, "PARENT.BIN", nullptr);  // the parent has opened files
    ASSERT_GE(first, 0);
    host_close(first);
    // The parent writes to ready when its files are open, and the child writes to go when it has
    // finished reading. This fixes the order of the steps in the two processes.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        // The parent opens PARENT.BIN under the lowest free number, the one the child's
        // descriptors take next.
        if (read(ready[0], &byte, 1) != 1)
            _exit(2);
        // dir_fd was inherited through the fork and names the same directory in both processes,
        // but descriptors opened from here on belong to the child alone.
        int fd = host_open_read(dir_fd, "CHILD.BIN", nullptr);
        char got = 0;
        int ok = fd >= 0 && host_read(fd, &got, 1) == 1 && got == 'C';
        if (write(go[1], &byte, 1) != 1)
            _exit(2);
        // _exit ends the child without running the exit handlers and buffered output it shares
        // with the test program. 0 means it read its own file, 1 that it did not, and 2 that a
        // pipe failed.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // Every number the child may use for its descriptors is held here by PARENT.BIN.
    std::vector<int> held;
    // POSIX gives out the lowest free number, and the fork left both processes with the same
    // numbers in use. These eight opens therefore take the numbers the child gets next. They go
    // straight to the host, not through host_open_read.
    for (int i = 0; i < 8; i++) {
        int fd = openat(dir_fd, "PARENT.BIN", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            held.push_back(fd);
    }
    char byte = 1;
    ASSERT_EQ(write(ready[1], &byte, 1), 1);
    // The parent must keep its files open until the child has read; closing them sooner would free
    // the very numbers the test depends on.
    ASSERT_EQ(read(go[0], &byte, 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child read another file than its own (status " << status << ")";
    for (int fd : held)
        close(fd);
    for (int fd : {ready[0], ready[1], go[0], go[1], dir_fd})
        close(fd);
}

}  // namespace
