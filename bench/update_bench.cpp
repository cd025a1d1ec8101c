// The updater's file work on 200 MB: a download received in 64 KiB pieces
// (written, hashed as it arrives, checked) against `dd bs=64k` copying the
// same bytes on the same file system; the MD5 of the file against `md5sum`;
// and unpacking a ".lzma" file of 50 MB made by `lzma -6` against
// `xz --format=lzma -dc` into a file. The tools' times include starting them
// through the shell. Counter "ratio" = our time / the tool's.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/update/downloader.hpp"
#include "agent/update/file_utils.hpp"
#include "frame/log/agent_log.hpp"
#include "tool_timing.hpp"

namespace {

constexpr size_t file_size = 200u * 1000 * 1000;
constexpr size_t piece = 64 * 1024;
constexpr size_t lzma_size = 50u * 1000 * 1000;

const std::string& source_file()
{
    static const std::string path = [] {
        const std::string p = bench_support::scratch_file("update-source");
        bench_support::write_file(p, bench_support::sample_bytes(file_size));
        return p;
    }();
    return path;
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double ours, double tool)
{
    state.counters["ours_s"] = ours;
    state.counters["tool_s"] = tool;
    state.counters["ratio"] = tool > 0 ? ours / tool : 0;
}

void download(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    const std::string body = read_all(source_file());
    const std::string dir = bench_support::scratch_file("update-dir");
    ::mkdir(dir.c_str(), 0700);
    const std::vector<qe::update::file_state_t> files{
        {"bases.vdb", static_cast<uint32_t>(body.size()), qe::utils::get_file_md5(source_file())}};
    const std::vector<char> mask{'1'};
    double ours = 0, tool = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto downloader = qe::update::downloader_t::create(dir, files, mask);
        for (size_t at = 0; at < body.size(); at += piece)
            downloader->write(body.data() + at, std::min(piece, body.size() - at));
        ours += seconds_since(start);
        if (downloader->error() || !downloader->complete())
            state.SkipWithError("download failed");
        tool += bench_support::timed_command("dd if='" + source_file() + "' of='" + dir + "/dd.copy' bs=64k 2>/dev/null");
    }
    report(state, ours, tool);
    std::remove((dir + "/bases.vdb").c_str());
    std::remove((dir + "/dd.copy").c_str());
    ::rmdir(dir.c_str());
}

void md5(benchmark::State& state)
{
    double ours = 0, tool = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(qe::utils::get_file_md5(source_file()));
        ours += seconds_since(start);
        tool += bench_support::timed_command("md5sum '" + source_file() + "' >/dev/null");
    }
    report(state, ours, tool);
}

void lzma_unpack(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    // xz marks the size unknown; the runtime's expander wants it declared.
    const std::string packed_path = bench_support::scratch_file("update.lzma");
    const std::string plain_path = bench_support::scratch_file("update.plain");
    bench_support::write_file(plain_path, read_all(source_file()).substr(0, lzma_size));
    bench_support::timed_command("lzma -6 -c '" + plain_path + "' > '" + packed_path + "'");
    std::string packed = read_all(packed_path);
    uint64_t size = lzma_size;
    for (int i = 0; i < 8 && packed.size() >= 13; ++i, size >>= 8)
        packed[5 + i] = static_cast<char>(size & 0xff);
    bench_support::write_file(packed_path, packed);
    const std::string out = bench_support::scratch_file("update.unpacked");
    double ours = 0, tool = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qe::utils::lzma_unpack(packed_path, out);
        ours += seconds_since(start);
        tool += bench_support::timed_command("xz --format=lzma -dc '" + packed_path + "' > '" + out + ".xz'");
    }
    report(state, ours, tool);
    for (const std::string& p : {plain_path, packed_path, out, out + ".xz"})
        std::remove(p.c_str());
}

}  // namespace

BENCHMARK(download)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(md5)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(lzma_unpack)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::remove(source_file().c_str());
    return 0;
}
