// Fuzz the DOS view of a directory: arbitrary host names, their 8.3 names and aliases, and the
// look-ups that map a DOS name back to its host file.
//
// Input: host names separated by NUL bytes (at most 40, each cut to 60 bytes; '/' and names
// that are "." or ".." or already taken are left out). Each becomes a file in a fresh temporary
// directory mounted as drive D:, holding its own number. Checked: the listing shows every file
// once, under a valid upper-case 8.3 name unique in the directory, and opening that name (as
// listed, and in lower case unless a host name is exactly that) reads the file that carries it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"

namespace {

std::string directory;

void remove_directory()
{
    std::error_code ignored;
    if (!directory.empty())
        std::filesystem::remove_all(directory, ignored);
    directory.clear();
}

bool valid_dos_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$%&'()-@^_`{}~", c);
}

bool valid_dos_name(const char* name)
{
    const char* dot = strchr(name, '.');
    size_t base = dot ? size_t(dot - name) : strlen(name);
    size_t extension = dot ? strlen(dot + 1) : 0;
    if (base < 1 || base > 8 || extension > 3 || (dot && extension == 0))
        return false;
    for (const char* c = name; *c; c++)
        if (c != dot && !valid_dos_character(*c))
            return false;
    return true;
}

// The number the file of this DOS name holds, or -1 when it cannot be opened and read.
int32_t number_behind(const char* name)
{
    int handle = -1;
    if (dos_open_read(name, &handle) != 0)
        return -1;
    int32_t number = -1;
    if (dos_read(handle, &number, sizeof number) != int(sizeof number))
        number = -1;
    dos_close(handle);
    return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        started = true;
        atexit(remove_directory);
        console_reset_for_test(TEXT_MODE_C80);
        keyboard_reset_for_test(-1);
        dos_process_test_mode(1);
    }
    std::vector<std::string> names;
    std::set<std::string> taken;
    std::string piece;
    for (size_t i = 0; i <= size && names.size() < 40; i++) {
        if (i < size && data[i] != 0) {
            if (data[i] != '/' && piece.size() < 60)
                piece.push_back(char(data[i]));
            continue;
        }
        if (!piece.empty() && piece != "." && piece != ".." && taken.insert(piece).second)
            names.push_back(piece);
        piece.clear();
    }

    dos_files_reset();
    remove_directory();
    char pattern[] = "/tmp/vexhound-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    directory = pattern;
    for (size_t i = 0; i < names.size(); i++) {
        int fd = open((directory + "/" + names[i]).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            abort();
        int32_t number = int32_t(i);
        if (write(fd, &number, sizeof number) != int(sizeof number))
            abort();
        close(fd);
    }
    if (dos_mount_drive(3, directory.c_str()) != 0 || dos_set_drive(3) != 0)
        abort();

    std::set<std::string> listed;
    std::set<int32_t> numbers;
    dos_find_entry entry{};
    for (int found = dos_find_first("*.*", 0x17, &entry); found == 0;
         found = dos_find_next(&entry)) {
        if (entry.attributes & DOS_ATTR_DIRECTORY)
            abort();  // only files were made
        if (!valid_dos_name(entry.name) || !listed.insert(entry.name).second)
            abort();
        int32_t number = number_behind(entry.name);
        if (number < 0 || number >= int32_t(names.size()) || !numbers.insert(number).second)
            abort();
        std::string lower = entry.name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        // A host name that is exactly the text typed is taken first, so the lower-case form
        // names this file only when no other file is called that on the host.
        if (!taken.count(lower) && number_behind(lower.c_str()) != number)
            abort();
    }
    if (listed.size() != names.size())
        abort();
    return 0;
}
