#pragma once
// Benchmark support: wall time of an independent command-line tool run through
// the shell, the calling thread's CPU time, scratch files, and sample data.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace bench_support {

// Seconds the command took; negative when it failed.
inline double timed_command(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return status == 0 ? elapsed.count() : -1.0;
}

// Bytes per second that `openssl speed -mr` reports for one algorithm with the
// given options (its machine-readable "+F:index:name:rate" line); 0 when it
// fails. `options` e.g. "-evp sha256 -bytes 32768 -seconds 1".
inline double openssl_speed(const std::string& options)
{
    FILE* pipe = ::popen(("openssl speed -mr " + options + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return 0;
    double rate = 0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (text.rfind("+F:", 0) == 0)
            rate = std::strtod(text.c_str() + text.rfind(':') + 1, nullptr);
    }
    ::pclose(pipe);
    return rate;
}

inline std::string scratch_file(const std::string& name)
{
    return "/tmp/zvbench." + std::to_string(getpid()) + "." + name;
}

inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Text-like bytes (words of a fixed 512-word vocabulary in pseudo-random
// order) that LZMA packs to about a quarter.
inline std::string sample_bytes(size_t n)
{
    uint32_t x = 1;
    const auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    std::string words[512];
    for (std::string& w : words)
        for (uint32_t i = 0, len = 2 + next() % 9; i < len; ++i)
            w += static_cast<char>('a' + next() % 26);
    std::string out;
    out.reserve(n + 16);
    while (out.size() < n) {
        out += words[next() % 512];
        out += next() % 12 ? ' ' : '\n';
    }
    out.resize(n);
    return out;
}

// A size in MiB from the environment variable `name`, else `fallback`: lets
// a quick run use less data than the measured default.
inline size_t mib_from_env(const char* name, size_t fallback)
{
    const char* text = std::getenv(name);
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return (value > 0 && value <= 4096 ? static_cast<size_t>(value) : fallback) << 20;
}

// The measured data: 64 MiB of sample bytes unless ZV_BENCH_MIB says otherwise.
inline const std::string& bench_data()
{
    static const std::string bytes = sample_bytes(mib_from_env("ZV_BENCH_MIB", 64));
    return bytes;
}

// Wall seconds that `f` took.
template <class F>
double seconds_of(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds the calling thread has used.
inline double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench_support
