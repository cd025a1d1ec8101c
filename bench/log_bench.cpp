// The runtime log's costs next to their anchors, measured in the same run:
// - the enabled test for a disabled level against a relaxed load of one byte
//   (counter "ratio": is_logged time / load time), on one thread and on
//   eight;
// - one record through a descriptor target on /dev/null against snprintf of
//   the same line plus write(2) (counter "ratio": log time / anchor time;
//   "text_bytes" the bytes of each record's text, which the record also scans
//   for control characters, and the label what else it does that the anchor
//   does not).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/log/logger.hpp"

using namespace runtime::logging;
using clock_type = std::chrono::steady_clock;

namespace {

std::atomic<uint8_t> bare_byte{0};

template <typename Fn>
double batch_seconds(int n, Fn&& fn)
{
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i)
        fn(i);
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_DisabledIsLoggedVsByteLoad(benchmark::State& state)
{
    constexpr int batch = 1000;
    double tested = 0, anchor = 0;
    for (auto _ : state) {
        anchor += batch_seconds(batch, [](int) { benchmark::DoNotOptimize(bare_byte.load(std::memory_order_relaxed)); });
        tested += batch_seconds(batch, [](int) { benchmark::DoNotOptimize(is_logged(SS_FILESYS, LL_DEBUG3)); });
    }
    state.counters["ns_is_logged"] =
        benchmark::Counter(tested * 1e9 / (static_cast<double>(state.iterations()) * batch), benchmark::Counter::kAvgThreads);
    state.counters["ns_byte_load"] =
        benchmark::Counter(anchor * 1e9 / (static_cast<double>(state.iterations()) * batch), benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(tested / anchor, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_DisabledIsLoggedVsByteLoad)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordToDevNullVsSnprintfWrite(benchmark::State& state)
{
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    clear();
    add_handle("", fd, true, true);
    const handle_t handle = is_logged(SS_RUNTIME, LL_ERROR);
    constexpr int batch = 100;
    double tested = 0, anchor = 0;
    for (auto _ : state) {
        tested += batch_seconds(batch, [handle](int i) { message(handle, "value %d of the benchmark", i); });
        anchor += batch_seconds(batch, [fd](int i) {
            char line[1024];
            const runtime::localtime_t now;
            const std::string time = now.to_dotted_digits();
            const int n = std::snprintf(line, sizeof line, "%s ERR [%05u] noname [Runtime] value %d of the benchmark\n",
                                        time.c_str(), static_cast<unsigned>(getpid() % 100000), i);
            benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
        });
    }
    clear();
    close(fd);
    state.counters["ns_record"] = tested * 1e9 / (static_cast<double>(state.iterations()) * batch);
    state.counters["ns_anchor"] = anchor * 1e9 / (static_cast<double>(state.iterations()) * batch);
    state.counters["ratio"] = tested / anchor;
    state.counters["text_bytes"] = static_cast<double>(std::strlen("value 99 of the benchmark"));
    state.SetLabel(std::getenv("ZRVCSD_NO_LASTREPEAT")
                       ? "also: control escape, target list copy"
                       : "also: control escape, target list copy, repeat check (line copied, compared)");
}
BENCHMARK(BM_RecordToDevNullVsSnprintfWrite);

}  // namespace
