// Lines per second through the agent log's file sink against a raw write(2)
// loop of the same lines, on one thread and on eight, timed in the same
// iterations. Counters: "sink_lines/s", "raw_lines/s", "ratio" (sink time
// over raw time) and "bad_lines" (lines of the sink's file that are not one
// whole line each; must be 0).
#include <benchmark/benchmark.h>

#include "frame/log/agent_log.hpp"
#include "frame/log/log_sinks.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int lines_per_thread = 2000;
const std::string text = "[Connector] Connection to server 192.0.2.10:2193 established, session 42";

int open_scratch(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

template <class Body>
double run_threads(int threads, Body body)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { body(t); });
    for (auto& th : pool)
        th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Lines of `path` that are not exactly one sink line: a timestamp, the pid,
// the level and one thread's whole text.
int count_bad_lines(const std::string& path, int threads)
{
    static const std::regex stamp(R"(\d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2})");
    const std::string middle = " [" + std::to_string(getpid()) + "] Info: t";
    std::ifstream in(path);
    int bad = 0, good = 0;
    for (std::string l; std::getline(in, l);) {
        const size_t head = 20;  // "2026-Dec-21 19:10:00"
        const std::string tail = " " + text;
        bool ok = l.size() > head + middle.size() + tail.size() && std::regex_match(l.substr(0, head), stamp) &&
                  l.compare(head, middle.size(), middle) == 0 &&
                  l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        ok ? ++good : ++bad;
    }
    return bad + std::abs(good - threads * lines_per_thread);
}

void BM_file_sink_vs_raw_write(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::string sink_path = "/tmp/zv_log_sink_bench_" + std::to_string(getpid());
    const std::string raw_path = sink_path + ".raw";
    const int sink_fd = open_scratch(sink_path);
    const int raw_fd = open_scratch(raw_path);
    cf_log_install(std::make_shared<cf_file_log_t>(sink_fd, true, nullptr, nullptr));
    const std::string raw_line = log_timestamp() + " [" + std::to_string(getpid()) + "] Info: " + text + "\n";

    double sink_seconds = 0, raw_seconds = 0;
    for (auto _ : state) {
        ftruncate(sink_fd, 0);
        ftruncate(raw_fd, 0);
        sink_seconds += run_threads(threads, [&](int t) {
            const std::string mine = "t" + std::to_string(t) + " " + text;
            for (int i = 0; i < lines_per_thread; ++i)
                cf_log_message(cf_log_t::Info, mine);
        });
        raw_seconds += run_threads(threads, [&](int) {
            for (int i = 0; i < lines_per_thread; ++i)
                log_write_all(raw_fd, raw_line.data(), raw_line.size());
        });
    }
    const double lines = double(state.iterations()) * threads * lines_per_thread;
    state.counters["sink_lines/s"] = lines / sink_seconds;
    state.counters["raw_lines/s"] = lines / raw_seconds;
    state.counters["ratio"] = sink_seconds / raw_seconds;
    state.counters["bad_lines"] = count_bad_lines(sink_path, threads);
    ::close(raw_fd);
    ::unlink(sink_path.c_str());
    ::unlink(raw_path.c_str());
}

}  // namespace

BENCHMARK(BM_file_sink_vs_raw_write)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
