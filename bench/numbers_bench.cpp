// Decimal writing against std::to_chars and number parsing against
// std::from_chars, timed in the same loop; "ratio" is ours / anchor (lower is
// faster, 1.0 is parity).
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/text/numbers.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t batch = 1024;

// Values of every digit count, so that neither side is timed on one width.
template <typename T>
std::vector<T> sample_values()
{
    std::mt19937_64 rng(42);
    std::vector<T> out;
    for (size_t i = 0; i < batch; ++i) {
        T v = static_cast<T>(rng());
        out.push_back(static_cast<T>(v >> (rng() % (8 * sizeof(T)))));
    }
    return out;
}

template <typename T>
std::vector<std::string> sample_texts()
{
    std::vector<std::string> out;
    for (T v : sample_values<T>())
        out.push_back(std::to_string(v));
    return out;
}

std::vector<std::string> sample_double_texts()
{
    std::mt19937_64 rng(43);
    std::uniform_real_distribution<double> d(0, 1e6);
    std::vector<std::string> out;
    for (size_t i = 0; i < batch; ++i) {
        char buffer[64];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, d(rng), std::chars_format::fixed, 4);
        out.emplace_back(buffer, r.ptr);
    }
    return out;
}

// Runs `ours` and `anchor` over the batch once per iteration and reports both
// per-item times and their ratio.
template <typename Ours, typename Anchor>
void compare(benchmark::State& state, Ours&& ours, Anchor&& anchor)
{
    clock_type::duration ours_time{}, anchor_time{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        ours();
        const auto t1 = clock_type::now();
        anchor();
        const auto t2 = clock_type::now();
        ours_time += t1 - t0;
        anchor_time += t2 - t1;
    }
    const double items = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours_time).count() / items;
    state.counters["anchor_ns"] = std::chrono::duration<double, std::nano>(anchor_time).count() / items;
    state.counters["ratio"] = static_cast<double>(ours_time.count()) / static_cast<double>(anchor_time.count());
}

template <typename T>
void write_decimal(benchmark::State& state)
{
    const std::vector<T> values = sample_values<T>();
    char buffer[24];
    compare(
        state,
        [&] {
            for (T v : values) {
                benchmark::DoNotOptimize(runtime::format_dec(buffer, v));
                benchmark::ClobberMemory();
            }
        },
        [&] {
            for (T v : values) {
                benchmark::DoNotOptimize(std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
                benchmark::ClobberMemory();
            }
        });
}

template <typename T>
void parse_integer(benchmark::State& state)
{
    const std::vector<std::string> texts = sample_texts<T>();
    compare(
        state,
        [&] {
            for (const std::string& s : texts) {
                if constexpr (std::is_signed_v<T>)
                    benchmark::DoNotOptimize(runtime::numbers::parse_signed(s, 10, typeid(T)));
                else
                    benchmark::DoNotOptimize(runtime::numbers::parse(s, 10, typeid(T)));
            }
        },
        [&] {
            for (const std::string& s : texts) {
                T v{};
                std::from_chars(s.data(), s.data() + s.size(), v);
                benchmark::DoNotOptimize(v);
            }
        });
}

void parse_double(benchmark::State& state)
{
    const std::vector<std::string> texts = sample_double_texts();
    compare(
        state,
        [&] {
            for (const std::string& s : texts)
                benchmark::DoNotOptimize(runtime::numbers::parse_double(s));
        },
        [&] {
            for (const std::string& s : texts) {
                double v{};
                std::from_chars(s.data(), s.data() + s.size(), v);
                benchmark::DoNotOptimize(v);
            }
        });
}

}  // namespace

BENCHMARK(write_decimal<uint32_t>);
BENCHMARK(write_decimal<int32_t>);
BENCHMARK(write_decimal<uint64_t>);
BENCHMARK(write_decimal<int64_t>);
BENCHMARK(parse_integer<uint64_t>);
BENCHMARK(parse_integer<int64_t>);
BENCHMARK(parse_integer<uint32_t>);
BENCHMARK(parse_double);
