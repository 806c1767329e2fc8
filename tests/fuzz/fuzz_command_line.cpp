// Fuzz parse_command_line on arbitrary argument lists.
//
// Input: the arguments after the program's path, separated by NUL bytes (at most 32). Before
// each run a fresh temporary directory replaces the host root as drive C:, the only drive, so
// every /O and /Z name lands inside it and nothing else on the host is touched. Checked: the
// result is 0 or -1, every text of the run state stays terminated within its 127 characters,
// and an accepted target is upper case, absolute unless marked invalid, and carries the drive
// number of its first character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "output/report.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "platform/dos/dos_interrupts.h"
#include "platform/dos/dos_process.h"
#include "platform/console/keyboard.h"
#include "run/command_line.h"
#include "run/run_state.h"

namespace {

std::string current_directory;

void remove_current_directory()
{
    std::error_code ignored;
    if (!current_directory.empty())
        std::filesystem::remove_all(current_directory, ignored);
    current_directory.clear();
}

void fresh_drive()
{
    dos_files_reset();  // forgets every handle of the previous run as well
    remove_current_directory();
    char pattern[] = "/tmp/vexhound-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    current_directory = pattern;
    if (dos_unmount_drive(DOS_DRIVE_C) != 0)
        abort();
    if (dos_mount_drive(DOS_DRIVE_C, current_directory.c_str()) != 0 ||
        dos_set_drive(DOS_DRIVE_C) != 0)
        abort();
    for (int drive = 0; drive < DOS_DRIVES; drive++) {
        char text[8];
        if (drive != DOS_DRIVE_C && dos_get_current_directory(drive, text, sizeof text) == 0)
            abort();  // another drive would reach outside the temporary directory
    }
}

bool terminated(const char* text) { return memchr(text, 0, PATH_TEXT_CHARS + 1) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        started = true;
        atexit(remove_current_directory);
    }

    std::vector<std::string> arguments{"VEXHOUND"};
    std::string piece;
    for (size_t i = 0; i < size && arguments.size() < 33; i++) {
        if (data[i] == 0) {
            arguments.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(char(data[i]));
        }
    }
    if (size > 0 && arguments.size() < 33)
        arguments.push_back(piece);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    fresh_drive();
    run_state_reset();
    console_reset_for_test(TEXT_MODE_C80);
    keyboard_reset_for_test(-1);
    dos_interrupts_reset();
    dos_process_test_mode(1);

    int status = parse_command_line(int(arguments.size()), argv.data());
    if (status != 0 && status != -1)
        abort();
    if (!terminated(report_files.report_name) || !terminated(report_files.zoo_name) ||
        !terminated(run_state.target_path))
        abort();
    if (status == 0) {
        // A target that could not be made absolute is kept as typed and marked invalid (the run
        // then reports it); any other is absolute: a drive letter, ':' and a separator.
        const char* target = run_state.target_path;
        if (!run_state.target_invalid &&
            !(target[0] >= 'A' && target[0] <= 'Z' && target[1] == ':' &&
              (target[2] == '\\' || target[2] == '/')))
            abort();
        for (const char* c = target; *c; c++)
            if (*c >= 'a' && *c <= 'z')
                abort();
        if (run_state.target_drive != ((target[0] & 0xDF) - 'A'))
            abort();
    }
    close_report_files();
    return 0;
}
