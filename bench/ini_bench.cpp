// Ini scan and print of a 1 MiB file against memcpy of the same bytes,
// timed in the same iterations; "MB/s" is the scan-and-print rate, "ratio"
// scan-and-print time over copying time.
#include <benchmark/benchmark.h>

#include "frame/ini/ini_scanner.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t input_size = 1 << 20;

// Sections of options with bare values, quoted lists over two lines,
// continued values and comment blocks, as configuration files hold them.
std::string make_input()
{
    std::mt19937 gen(6109);
    std::string s;
    for (int section = 0; s.size() < input_size; ++section) {
        s += "# section " + std::to_string(section) + "\n\n[Component_" + std::to_string(section) + ".Settings]\n";
        for (int option = 0; option < 20; ++option) {
            const std::string key = "Option_" + std::to_string(option);
            switch (gen() % 4) {
            case 0: s += key + " = " + std::to_string(gen()) + "\n"; break;
            case 1: s += key + " = /var/zarvo/qeagent/data/file_" + std::to_string(gen() % 1000) + ".db\n"; break;
            case 2: s += key + " = \"first value\", 'it''s',\n    \"third\"\n"; break;
            default: s += key + " = a long value \\\n  continued here\n"; break;
            }
        }
    }
    s.resize(input_size);
    // End on a complete line.
    s.resize(s.rfind('\n') + 1);
    return s;
}

void BM_ini_scan_print_vs_memcpy(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const std::string input = make_input();
    std::vector<char> copy(input.size());
    double ini_seconds = 0, copy_seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        std::memcpy(copy.data(), input.data(), input.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        const std::string printed = cf_ini_print(cf_ini_parse(input.data(), input.size()));
        benchmark::DoNotOptimize(printed.data());
        const auto t2 = clock::now();
        if (printed != input)
            std::abort();
        copy_seconds += std::chrono::duration<double>(t1 - t0).count();
        const double seconds = std::chrono::duration<double>(t2 - t1).count();
        ini_seconds += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["MB/s"] = ini_seconds > 0 ? state.iterations() * input.size() / 1e6 / ini_seconds : 0;
    state.counters["memcpy MB/s"] = copy_seconds > 0 ? state.iterations() * input.size() / 1e6 / copy_seconds : 0;
    state.counters["ratio"] = copy_seconds > 0 ? ini_seconds / copy_seconds : 0;
}

}  // namespace

BENCHMARK(BM_ini_scan_print_vs_memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);
