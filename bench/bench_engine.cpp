// The engine's cost per file: the two tests over a full region of random bytes, and whole file
// scans of a warm file (console in test mode, report and zoo off).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/console/console.h"
#include "platform/files/dos_files.h"
#include "run/run_state.h"

namespace {

std::vector<uint8_t> random_region()
{
    std::mt19937 random(8192);
    std::vector<uint8_t> region(SCAN_BUFFER_BYTES);
    for (uint8_t& b : region)
        b = uint8_t(random());
    return region;
}

void heuristic(benchmark::State& state)
{
    std::vector<uint8_t> region = random_region();
    for (auto _ : state)
        benchmark::DoNotOptimize(looks_like_mte_decryptor(region.data(), SCAN_BUFFER_BYTES));
}
BENCHMARK(heuristic);

// One Horspool search for the Pogue pattern (14 bytes), the table's shortest.
void find_pattern_pogue(benchmark::State& state)
{
    std::vector<uint8_t> region = random_region();
    const variant_entry& entry = variant_table[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            find_pattern(region.data(), SCAN_BUFFER_BYTES, entry.pattern, entry.length));
}
BENCHMARK(find_pattern_pogue);

// The plain definition, for comparison: ten Horspool searches in table order.
void ten_horspool_searches(benchmark::State& state)
{
    std::vector<uint8_t> region = random_region();
    for (auto _ : state) {
        int found = -1;
        for (int e = 0; e < VARIANT_COUNT && found < 0; e++)
            if (find_pattern(region.data(), SCAN_BUFFER_BYTES, variant_table[e].pattern,
                             variant_table[e].length) == 0)
                found = e;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(ten_horspool_searches);

void match_variant_com(benchmark::State& state)
{
    std::vector<uint8_t> region = random_region();
    for (auto _ : state)
        benchmark::DoNotOptimize(match_variant("C:\\BENCH\\X.COM", region.data(),
                                               SCAN_BUFFER_BYTES));
}
BENCHMARK(match_variant_com);

// What the verdict runs on a region once it is in the buffer.
void heuristic_and_match_variant(benchmark::State& state)
{
    std::vector<uint8_t> region = random_region();
    for (auto _ : state) {
        benchmark::DoNotOptimize(looks_like_mte_decryptor(region.data(), SCAN_BUFFER_BYTES));
        benchmark::DoNotOptimize(match_variant("C:\\BENCH\\X.EXE", region.data(),
                                               SCAN_BUFFER_BYTES));
    }
}
BENCHMARK(heuristic_and_match_variant);

// A temporary directory as drive D:, holding a clean COM and a clean EXE file of 16 KB whose
// entry regions are random bytes.
struct bench_tree {
    std::string path;
    bench_tree()
    {
        char pattern[] = "/tmp/vexhound-bench-XXXXXX";
        path = mkdtemp(pattern);
        std::vector<uint8_t> content = random_region();
        content.resize(16384, 0x90);
        write(path + "/CLEAN.COM", content);
        // MZ header: 32 paragraphs of header, CS 0, IP 0: entry at 200h.
        content[0] = 'M';
        content[1] = 'Z';
        content[8] = 0x20;
        content[9] = 0;
        for (int i = 18; i < 24; i++)
            content[i] = 0;
        write(path + "/CLEAN.EXE", content);
        console_reset_for_test(TEXT_MODE_C80);
        run_state_reset();
        dos_files_reset();
        dos_mount_drive(3, path.c_str());
        dos_set_drive(3);
        dos_change_directory("D:\\");
    }
    ~bench_tree()
    {
        unlink((path + "/CLEAN.COM").c_str());
        unlink((path + "/CLEAN.EXE").c_str());
        rmdir(path.c_str());
    }
    static void write(const std::string& name, const std::vector<uint8_t>& content)
    {
        FILE* out = fopen(name.c_str(), "wb");
        if (out) {
            fwrite(content.data(), 1, content.size(), out);
            fclose(out);
        }
    }
};

void scan_com_file_warm(benchmark::State& state)
{
    bench_tree tree;
    file_verdict verdict{};
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_com_file("CLEAN.COM", 16384, &verdict));
    if (verdict.source == VERDICT_READ_FAILED)
        state.SkipWithError("the file could not be read");
}
BENCHMARK(scan_com_file_warm);

void scan_exe_file_warm(benchmark::State& state)
{
    bench_tree tree;
    file_verdict verdict{};
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_exe_file("CLEAN.EXE", 16384, &verdict));
    if (verdict.source == VERDICT_READ_FAILED)
        state.SkipWithError("the file could not be read");
}
BENCHMARK(scan_exe_file_warm);

}  // namespace
