// The received-command parser: 10^6 "N NOOP a%Sb c" lines fed in 64 KiB chunks
// against a memchr-for-CR + memcpy loop over the same buffer, and 1 GiB of
// 1 MiB bodies into a writer that copies them against memcpy of the same bytes
// into the same kind of buffer. The
// counter "ratio" is parser time over anchor time (below 1 is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/text/cmd_parser.hpp"

namespace {

using clock_t_ = std::chrono::steady_clock;
constexpr size_t chunk = 64 << 10;

struct receiver_t : network::proto::text_proto_cmd_parser_events_t {
    network::proto::cmd_parser* parser = nullptr;
    std::shared_ptr<network::proto::body_writer_iface> writer;
    uint64_t commands = 0;
    bool wants_body_descriptor(const std::string& name) override { return name == "BODY"; }
    void on_command(uint32_t, std::optional<uint32_t> length, const runtime::lstr_t&) override
    {
        if (length && writer)
            parser->set_body_writer(writer);
    }
    void on_command_complete(uint32_t, std::optional<uint32_t>, const runtime::lstr_t&, std::vector<char>&) override
    {
        ++commands;
    }
    void on_body_progress(uint32_t, uint32_t) override {}
};

// Copies each piece into a body-sized buffer, as the anchor's memcpy does, so
// the ratio is the parser's own cost over moving the bytes once.
struct copying_writer_t : network::proto::body_writer_iface {
    explicit copying_writer_t(size_t size) : buffer(size) {}
    void write(const char* data, size_t n) override
    {
        if (n > buffer.size() - at)
            at = 0;
        std::memcpy(buffer.data() + at, data, n);
        at += n;
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    std::vector<char> buffer;
    size_t at = 0;
};

double seconds(clock_t_::time_point a, clock_t_::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void feed_all(network::proto::cmd_parser& parser, const std::string& stream)
{
    for (size_t at = 0; at < stream.size(); at += chunk)
        parser.feed(stream.data() + at, std::min(chunk, stream.size() - at));
}

void BM_parse_lines_vs_memchr(benchmark::State& state)
{
    std::string stream;
    for (int i = 0; i < 1000000; ++i)
        stream += "N NOOP a%Sb c\r\n";
    std::vector<char> line(64);
    double parse_s = 0, anchor_s = 0;
    uint64_t commands = 0;
    for (auto _ : state) {
        auto receiver = std::make_shared<receiver_t>();
        network::proto::parser_owner_t owner{"bench", 1, receiver};
        network::proto::cmd_parser parser(&owner, false, "rcv");
        const auto t0 = clock_t_::now();
        feed_all(parser, stream);
        const auto t1 = clock_t_::now();
        const char* p = stream.data();
        const char* end = p + stream.size();
        while (p < end) {
            const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
            std::memcpy(line.data(), p, std::min<size_t>(cr - p, line.size()));
            benchmark::DoNotOptimize(line.data());
            p = cr + 2;
        }
        const auto t2 = clock_t_::now();
        parse_s += seconds(t0, t1);
        anchor_s += seconds(t1, t2);
        commands += receiver->commands;
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["ratio"] = anchor_s > 0 ? parse_s / anchor_s : 0;
    state.counters["commands/s"] = parse_s > 0 ? commands / parse_s : 0;
}

void BM_bodies_vs_memcpy(benchmark::State& state)
{
    const size_t body = 1 << 20;
    std::string one = "BODY T" + std::to_string(body) + "\r\n" + std::string(body, 'x') + "\r\n";
    std::vector<char> copy(body);
    double parse_s = 0, anchor_s = 0;
    for (auto _ : state) {
        auto receiver = std::make_shared<receiver_t>();
        receiver->writer = std::make_shared<copying_writer_t>(body);
        network::proto::parser_owner_t owner{"bench", 1, receiver};
        network::proto::cmd_parser parser(&owner, false, "rcv");
        receiver->parser = &parser;
        const auto t0 = clock_t_::now();
        for (int i = 0; i < 1024; ++i)
            feed_all(parser, one);
        const auto t1 = clock_t_::now();
        for (int i = 0; i < 1024; ++i) {
            std::memcpy(copy.data(), one.data() + 11, body);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = clock_t_::now();
        parse_s += seconds(t0, t1);
        anchor_s += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * body);
    state.counters["ratio"] = anchor_s > 0 ? parse_s / anchor_s : 0;
}

}  // namespace

BENCHMARK(BM_parse_lines_vs_memchr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bodies_vs_memcpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
