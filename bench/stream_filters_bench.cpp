// The connection filters against independent tools on the same bytes:
// async_send through a deflate filter of level 8 into a null lower layer
// against Python's compressobj(8, DEFLATED, 15, 7) with the same sync
// flushes: one per 16 KiB message, each sent and delivered on its own
// (timed inside python3); the GOST encryption filter against
// `openssl enc -engine gost` (process start included). "ratio" is the tool's
// time over ours: above 1 we are faster.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "network/layers/gost_filters.hpp"
#include "network/layers/zlib_filters.hpp"
#include "network/tests/fake_lower_layer.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "tool_timing.hpp"

namespace {

using namespace bench_support;

constexpr size_t message_size = 16384;

// Drops every batch and reports it written at once.
class null_lower_t : public fake_lower_t {
public:
    using fake_lower_t::fake_lower_t;
    void async_send(network::request_queue&& data, std::function<void()> completion) override
    {
        data.clear();
        completion();
    }
};

double python_seconds(const std::string& script, const std::string& file)
{
    const std::string path = scratch_file("script.py");
    write_file(path, script);
    double seconds = 0;
    if (FILE* p = popen(("/usr/bin/python3 " + path + " " + file).c_str(), "r")) {
        if (std::fscanf(p, "%lf", &seconds) != 1)
            seconds = 0;
        pclose(p);
    }
    std::remove(path.c_str());
    return seconds;
}

void BM_deflate_async_send(benchmark::State& state)
{
    const std::string& data = bench_data();
    const std::string file = scratch_file("plain");
    write_file(file, data);
    const double anchor = python_seconds(
        "import sys, time, zlib\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "best = 1e9\n"
        "for _ in range(3):\n"
        "    c = zlib.compressobj(8, zlib.DEFLATED, 15, 7)\n"
        "    t = time.perf_counter()\n"
        "    for at in range(0, len(d), " + std::to_string(message_size) + "):\n"
        "        c.compress(d[at:at + " + std::to_string(message_size) + "]); c.flush(zlib.Z_SYNC_FLUSH)\n"
        "    best = min(best, time.perf_counter() - t)\n"
        "print(best)\n",
        file);
    std::remove(file.c_str());

    boost::asio::io_context io;
    network::layer_settings_t settings(1024);
    settings.block_size = 8192;
    auto lower = std::make_shared<null_lower_t>(io);
    auto layer = network::transformation_layer::create(
        io.get_executor(), settings, [lower](boost::asio::executor&&, const network::layer_settings_t&) {
            return lower;
        });
    double best = 1e9;
    for (auto _ : state) {
        layer->remove_all_filters();
        layer->add_outcoming_filter(network::make_zlib_deflate_filter(8));
        const double t = seconds_of([&] {
            for (size_t at = 0; at < data.size(); at += message_size) {
                layer->async_send(network::impl::make_request_from_const_data(
                    data.data() + at, std::min(message_size, data.size() - at)));
                io.restart();
                io.poll();
            }
        });
        best = std::min(best, t);
    }
    state.counters["MB_per_s"] = double(data.size()) / best / 1e6;
    state.counters["python_MB_per_s"] = anchor > 0 ? double(data.size()) / anchor / 1e6 : 0;
    state.counters["ratio"] = anchor / best;
}
BENCHMARK(BM_deflate_async_send)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_gost_encrypt_filter(benchmark::State& state)
{
    runtime::gost::engine::create();
    const std::string& data = bench_data();
    const std::string in = scratch_file("gost.in"), out = scratch_file("gost.out");
    write_file(in, data);
    const double anchor = timed_command(
        "CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89 -K " +
        std::string(64, '1') + " -iv 0102030405060708 -in " + in + " -out " + out + " 2>/dev/null");
    std::remove(in.c_str());
    std::remove(out.c_str());

    double best = 1e9;
    for (auto _ : state) {
        uint32_t block[2] = {1, 2};
        network::gost_encrypt_filter filter("bench key", 9, block, false);
        const double t = seconds_of([&] {
            for (size_t at = 0; at < data.size(); at += 8192) {
                network::request_queue q = network::impl::make_request_from_const_data(
                    data.data() + at, std::min<size_t>(8192, data.size() - at));
                benchmark::DoNotOptimize(filter.transform(q));
            }
        });
        best = std::min(best, t);
    }
    state.counters["MB_per_s"] = double(data.size()) / best / 1e6;
    state.counters["openssl_MB_per_s"] = anchor > 0 ? double(data.size()) / anchor / 1e6 : 0;
    state.counters["ratio"] = anchor / best;
}
BENCHMARK(BM_gost_encrypt_filter)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
