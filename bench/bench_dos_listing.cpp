// Listing a directory of 10,000 files through the DOS view and opening and reading the head of
// every listed file, against the same work done with plain POSIX calls. Reports the time per
// entry; the two figures should stay close (the DOS view costs a table look-up per name).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/dos_files.h"

namespace {

constexpr int DIRECTORY_FILES = 10000;

// The directory, made once per process under $TMPDIR and removed at exit.
const std::string& bench_directory()
{
    static std::string path = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexhound-bench-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        std::string made = mkdtemp(text.data()) ? text.data() : "";
        char content[2048];
        for (size_t i = 0; i < sizeof content; i++)
            content[i] = char(0x90);
        for (int i = 0; i < DIRECTORY_FILES; i++) {
            char name[32];
            // Mostly 8.3 names, some that need an alias.
            if (i % 10 == 0)
                snprintf(name, sizeof name, "/long name %05d.com", i);
            else
                snprintf(name, sizeof name, "/F%07d.%s", i, i % 2 ? "COM" : "EXE");
            int fd = open((made + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (write(fd, content, sizeof content) < 0) {
                }
                close(fd);
            }
        }
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(bench_directory(), ignored);
        });
        return made;
    }();
    return path;
}

void BM_dos_list_and_open(benchmark::State& state)
{
    dos_files_reset();
    if (dos_mount_drive(3, bench_directory().c_str()) != 0 || dos_change_directory("D:\\") != 0) {
        state.SkipWithError("cannot mount the bench directory");
        return;
    }
    dos_set_drive(3);
    int64_t entries = 0;
    char head[32];
    for (auto _ : state) {
        dos_find_entry entry;
        for (int found = dos_find_first("*.*", 0x17, &entry); found == 0;
             found = dos_find_next(&entry)) {
            int handle;
            if (dos_open_read(entry.name, &handle) == 0) {
                benchmark::DoNotOptimize(dos_read(handle, head, sizeof head));
                dos_close(handle);
            }
            entries++;
        }
    }
    state.SetItemsProcessed(entries);
    state.counters["time_per_entry"] = benchmark::Counter(
        double(entries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    dos_files_reset();
}
BENCHMARK(BM_dos_list_and_open)->Unit(benchmark::kMillisecond);

// The floor: readdir, sort by name, fstatat each entry, open, read, close.
void BM_posix_list_and_open(benchmark::State& state)
{
    int64_t entries = 0;
    char head[32];
    std::vector<std::string> names;
    for (auto _ : state) {
        int dir_fd = open(bench_directory().c_str(), O_RDONLY | O_DIRECTORY);
        DIR* dir = fdopendir(dir_fd);
        names.clear();
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st;
            if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                int fd = openat(dir_fd, name.c_str(), O_RDONLY);
                if (fd >= 0) {
                    benchmark::DoNotOptimize(read(fd, head, sizeof head));
                    close(fd);
                }
            }
            entries++;
        }
        closedir(dir);
    }
    state.SetItemsProcessed(entries);
    state.counters["time_per_entry"] = benchmark::Counter(
        double(entries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_posix_list_and_open)->Unit(benchmark::kMillisecond);

}  // namespace
