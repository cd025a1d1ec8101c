// The cache store with a 1 MiB State: sealing it (AES-256-GCM of the
// serialized State) against `openssl speed -evp aes-256-gcm` on 1 MiB blocks,
// a whole write (serialize, seal, temporary file, fsync, rename, directory
// fsync) against `dd conv=fsync` of the same size on the same file system
// (dd's time includes starting it through the shell), and a whole read
// (read, open, parse) of that file. Counter "ratio" = our time / the anchor's.
// Each write changes one byte of the State: an unchanged State is not written.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/cache/container.hpp"
#include "agent/cache/store.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"
#include "tool_timing.hpp"

namespace {

constexpr size_t state_size = 1 << 20;

std::string bench_dir()
{
    const std::string dir = bench_support::scratch_file("cache");
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

void fill(qe::cache::State& state)
{
    state.set_version(1);
    state.mutable_message_queue()->set_version(1);
    state.mutable_message_queue()->set_queue(bench_support::sample_bytes(state_size));
}

void seal(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    qe::cache::State record;
    fill(record);
    const std::string plain = record.SerializeAsString();
    qe::cache::container_t container;
    double ours = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool sealed = container.write(plain.data(), unsigned(plain.size()),
                                      [](const void* data, unsigned) { benchmark::DoNotOptimize(data); });
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(sealed);
    }
    const double bytes = double(state.iterations()) * double(plain.size());
    const double openssl = bench_support::openssl_speed("-evp aes-256-gcm -bytes 1048576 -seconds 1");
    state.counters["ours_MBps"] = bytes / ours / 1e6;
    state.counters["openssl_MBps"] = openssl / 1e6;
    state.counters["ratio"] = openssl > 0 ? (bytes / ours > 0 ? openssl / (bytes / ours) : 0) : 0;
}

void write(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    const std::string dir = bench_dir();
    qe::cache::store_t store;
    store.set_cache_directory(dir);
    fill(*store.state());
    double ours = 0, dd = 0;
    const std::string dd_command = "dd if=" + dir + "/store of=" + dir + "/dd bs=1M count=1 conv=fsync 2>/dev/null";
    std::string& queue = *store.state()->mutable_message_queue()->mutable_queue();
    for (auto _ : state) {
        ++queue[0];
        auto start = std::chrono::steady_clock::now();
        store.write();
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dd += bench_support::timed_command(dd_command);
    }
    state.counters["dd_ms"] = dd / double(state.iterations()) * 1e3;
    state.counters["ratio"] = ours / dd;
    std::system(("rm -rf " + dir).c_str());
}

void read(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    const std::string dir = bench_dir();
    {
        qe::cache::store_t store;
        store.set_cache_directory(dir);
        fill(*store.state());
        store.write();
    }
    for (auto _ : state) {
        qe::cache::store_t store;
        store.set_cache_directory(dir);
        benchmark::DoNotOptimize(store.state());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(state_size));
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

BENCHMARK(seal)->Unit(benchmark::kMillisecond);
BENCHMARK(write)->Unit(benchmark::kMillisecond);
BENCHMARK(read)->Unit(benchmark::kMillisecond);
