// Fuzz the report and zoo files' writing of text from outside (the command-line record and a
// typed path on a file line) on arbitrary bytes.
//
// Input: arguments separated by NUL bytes (at most 16); the first also serves as the typed part
// of a file line's path. The files go to a fresh temporary directory mounted as drive D:.
// Checked: no byte a terminal acts on reaches either file (C0 controls other than the CR LF line
// ends, DEL, C1 controls raw or in UTF-8), and every well-formed UTF-8 letter of the input
// (U+00A0 and up) is written as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output/report.h"
#include "platform/files/dos_files.h"
#include "run/run_state.h"

namespace {

std::string directory;

void remove_directory()
{
    std::error_code ignored;
    if (!directory.empty())
        std::filesystem::remove_all(directory, ignored);
    directory.clear();
}

// The length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0.
size_t utf8_length(const std::string& text, size_t i)
{
    auto byte = [&](size_t k) { return uint8_t(text[k]); };
    uint8_t c = byte(i);
    size_t want = c >= 0xC2 && c <= 0xDF   ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
    if (want == 0 || i + want > text.size())
        return 0;
    for (size_t k = 1; k < want; k++)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    uint8_t second = byte(i + 1);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
        return 0;
    return want;
}

// Abort when the file holds a byte that a terminal would act on.
void check_harmless(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                abort();
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            abort();
        size_t length = utf8_length(text, i);
        if (length == 2 && c == 0xC2 && uint8_t(text[i + 1]) <= 0x9F)
            abort();  // a C1 control in UTF-8
        if (length == 0 && c >= 0x80 && c <= 0x9F)
            abort();  // a raw C1 control
        i += length ? length : 1;
    }
}

// Every well-formed UTF-8 character of U+00A0 and up in the input is in the file as it is.
void check_letters_kept(const std::string& input, const std::string& file)
{
    for (size_t i = 0; i < input.size();) {
        size_t length = utf8_length(input, i);
        if (length == 0) {
            i++;
            continue;
        }
        if (!(length == 2 && uint8_t(input[i]) == 0xC2 && uint8_t(input[i + 1]) <= 0x9F) &&
            file.find(input.substr(i, length)) == std::string::npos)
            abort();
        i += length;
    }
}

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        started = true;
        atexit(remove_directory);
    }
    std::vector<std::string> arguments{"VEXHOUND"};
    std::string piece;
    for (size_t i = 0; i < size && arguments.size() < 17; i++) {
        if (data[i] == 0) {
            arguments.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(char(data[i]));
        }
    }
    if (arguments.size() < 17)
        arguments.push_back(piece);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    dos_files_reset();
    remove_directory();
    char pattern[] = "/tmp/vexhound-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    directory = pattern;
    if (dos_mount_drive(3, directory.c_str()) != 0)
        abort();
    run_state_reset();
    if (create_report_file("D:\\R.TXT") != 0 || create_zoo_file("D:\\Z.TXT") != 0)
        abort();
    report_command_line(int(arguments.size()), argv.data());
    // A path as the walk makes it: the typed target (at most 125 characters), then a DOS name.
    std::string path = "D:\\" + arguments[1].substr(0, 110) + "\\X.COM";
    report_file_line(path.c_str(), "Pogue");
    zoo_file_line(path.c_str(), "PASSED");
    close_report_files();

    std::string report = read_whole(directory + "/R.TXT");
    std::string zoo = read_whole(directory + "/Z.TXT");
    check_harmless(report);
    check_harmless(zoo);
    for (const std::string& argument : arguments)
        check_letters_kept(argument, report);
    return 0;
}
