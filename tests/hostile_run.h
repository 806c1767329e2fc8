// Whole-run helpers of the hostile-tree and output-file tests: a base directory whose every
// component is a valid DOS name (so the path typed as the target and the platform's own DOS path
// have the same length), the program run with a hang guard, and the report, zoo file and
// transcript taken apart.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

// A directory /tmp/VHxxxxxx (a valid 8.3 name) holding tree/ (what is scanned), out/ (the
// program's working directory, where the report, zoo file and transcript go) and outside/
// (what links from the tree point at). Removed with the object.
struct hostile_base {
    std::string path, tree, out, outside;
    hostile_base()
    {
        char pattern[] = "/tmp/VHXXXXXX";
        if (!mkdtemp(pattern))
            return;
        path = pattern;
        tree = path + "/tree";
        out = path + "/out";
        outside = path + "/outside";
        chmod(path.c_str(), 0755);
        mkdir(tree.c_str(), 0755);
        mkdir(out.c_str(), 0777);
        chmod(out.c_str(), 0777);  // an unprivileged run writes its files here
        mkdir(outside.c_str(), 0755);
    }
    ~hostile_base()
    {
        if (path.empty())
            return;
        // Give every directory its search and read bits back before removing.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path, std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(path, ignored);
    }
};

// The DOS path of a host path on drive C: (the host root), as the program prints it.
inline std::string dos_path(const std::string& host_path)
{
    std::string out = "C:";
    for (char c : host_path)
        out += c == '/' ? '\\' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return out;
}

// 1025 harmless bytes (the smallest candidate), or with the 15-byte decryption loop shape
// (MOV AX,[BX+d16]; XOR AX,imm; MOV [BX+d16],AX; INC BX; INC BX; JNZ back) at offset 0.
inline bytes clean_program(size_t size = 1025) { return bytes(size, 0x90); }
inline bytes infected_program(size_t size = 1025)
{
    return bytes_at(size, 0, {0x8B, 0x87, 0x00, 0x10, 0x35, 0x34, 0x12, 0x89, 0x87, 0x00,
                              0x10, 0x43, 0x43, 0x75, 0xF1});
}

// An EXE of size bytes whose header gives the words below (paragraphs, CS, IP); NOPs after it.
inline bytes exe_program(uint16_t header_paragraphs, uint16_t initial_cs, uint16_t initial_ip,
                         size_t size = 1025, const char* signature = "MZ")
{
    bytes out(size, 0x90);
    auto word = [&](size_t at, uint16_t value) {
        out[at] = uint8_t(value);
        out[at + 1] = uint8_t(value >> 8);
    };
    out[0] = uint8_t(signature[0]);
    out[1] = uint8_t(signature[1]);
    for (size_t i = 2; i < 28; i++)
        out[i] = 0;
    word(8, header_paragraphs);
    word(20, initial_ip);
    word(22, initial_cs);
    return out;
}

struct scan_result {
    int status = -1;       // exit status, 128 + signal number, or -2 when it hung
    std::string transcript;  // standard output (the screen transcript)
    std::string report;
    std::string zoo;
};

// Run the program in cwd with stdin from /dev/null and stdout into cwd/transcript.txt; killed
// after limit_seconds so that a hang fails the test instead of stopping the suite. during runs
// on a thread of the calling process while the program runs, until finished turns true.
using while_running = std::function<void(const std::atomic<bool>& finished)>;

// in_child, when given, runs in the child just before the program starts (to set a limit).
inline scan_result run_scanner(const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::string& report_path, const std::string& zoo_path,
                               const while_running& during = {}, int limit_seconds = 240,
                               const std::function<void()>& in_child = {})
{
    scan_result result;
    std::string transcript_path = cwd + "/transcript.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(transcript_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        std::string binary = VEXHOUND_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copies = arguments;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (in_child)
            in_child();
        exec_vexhound(argv.data());
        _exit(127);
    }
    std::atomic<bool> finished{false};
    std::thread helper;
    if (during)
        helper = std::thread([&] { during(finished); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    int status = 0;
    bool hung = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished = true;
    if (helper.joinable())
        helper.join();
    result.status = hung                 ? -2
                    : WIFEXITED(status) ? WEXITSTATUS(status)
                                        : 128 + WTERMSIG(status);
    result.transcript = read_file(transcript_path);
    if (!report_path.empty())
        result.report = read_file(report_path);
    if (!zoo_path.empty())
        result.zoo = read_file(zoo_path);
    return result;
}

inline std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Per-file lines of a report or zoo file ("PATH  TAG"; paths here hold no spaces): path to tag.
// A path listed twice is recorded under "twice".
struct file_lines {
    std::map<std::string, std::string> tags;
    std::vector<std::string> twice;
};

inline file_lines per_file_lines(const std::string& text)
{
    file_lines out;
    for (const std::string& line : text_lines(text)) {
        if (line.rfind("C:", 0) != 0)
            continue;
        size_t space = line.find(' ');
        std::string path = line.substr(0, space);
        size_t tag_at = line.find_first_not_of(' ', space);
        std::string tag = tag_at == std::string::npos ? "" : line.substr(tag_at);
        if (!out.tags.emplace(path, tag).second)
            out.twice.push_back(path);
    }
    return out;
}

// The totals as the report (or the transcript) states them; -1 where a line is missing.
struct run_totals {
    long files = -1;
    long directories = -1;
    long infected = 0;
    long errors = 0;
    bool no_viruses = false;
};

inline run_totals totals_of(const std::string& text)
{
    run_totals totals;
    for (std::string line : text_lines(text)) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        line = line.substr(start);
        long value = 0;
        if (sscanf(line.c_str(), "Total files checked   = %ld", &value) == 1)
            totals.files = value;
        else if (sscanf(line.c_str(), "Total directories     = %ld", &value) == 1)
            totals.directories = value;
        else if (sscanf(line.c_str(), "Infected files        = %ld", &value) == 1)
            totals.infected = value;
        else if (sscanf(line.c_str(), "Error count           = %ld", &value) == 1)
            totals.errors = value;
        else if (line == "No viruses found.")
            totals.no_viruses = true;
    }
    return totals;
}

inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// Every entry below root (links and special files as themselves, never followed): relative path
// to a short description of its type and size.
inline std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0)
            continue;
        std::string kind = S_ISDIR(info.st_mode)    ? "dir"
                           : S_ISLNK(info.st_mode)  ? "link"
                           : S_ISFIFO(info.st_mode) ? "fifo"
                           : S_ISSOCK(info.st_mode) ? "socket"
                           : S_ISREG(info.st_mode)  ? "file " + std::to_string(info.st_size)
                                                    : "other";
        entries[it->path().string().substr(root.size())] = kind;
    }
    return entries;
}
