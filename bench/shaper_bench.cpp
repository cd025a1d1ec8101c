// Throughput of the acknowledgement path and of the agent's command queue:
// - acknowledgements of one client (so one shaper instance) through an unlimited group, in
//   batches of 16 pieces (the default chunk window), goal 50,000/s;
// - commands without answer through the two-lane machine to a client that
//   drops the built text, goal 200,000/s.
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "proto/a2s/command_machine.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/shaper/controller.hpp"

namespace {

using namespace network::proto;

struct piece_t : shaper::metadata_t {
    explicit piece_t(uint32_t s) : seq(s) { name = runtime::lstr_t("piece"); }
    bool same_entity(const shaper::metadata_t& other) const override
    {
        return static_cast<const piece_t&>(other).seq == seq;
    }
    uint32_t seq;
};

struct ack_client_t : shaper::if_client_in_t {
    using if_client_in_t::if_client_in_t;
    bool is_ready() override { return true; }
    std::string name() override { return "bench"; }
    void send_ack_range(const shaper::sh_metadata_t&) override { ++acked; }
    uint64_t acked = 0;
};

void BM_AcknowledgementsUnlimited(benchmark::State& state)
{
    boost::asio::io_context io;
    const auto unlimited = std::make_shared<const bandwidths_t>(bandwidths_t{"", 0, UINT64_MAX, {}});
    shaper::controller shaper(io.get_executor(), unlimited);
    auto client = std::make_shared<ack_client_t>(shaper);
    uint32_t seq = 0;
    for (auto _ : state) {
        const uint64_t target = client->acked + 16;
        for (int i = 0; i < 16; ++i)
            shaper.enqueue_down(client, std::make_shared<piece_t>(seq++), 7168, unlimited);
        while (client->acked < target) {
            io.restart();
            io.poll();
        }
    }
    state.SetItemsProcessed(int64_t(client->acked));
}
BENCHMARK(BM_AcknowledgementsUnlimited);

struct sink_client_t : a2s::if_command_client_t {
    uint32_t proto_major() const override { return 3; }
    uint32_t proto_minor() const override { return 62; }
    void send_command(network::request_queue&& command) override { bytes += command.total_size(); }
    void start_idle_timer() override {}
    size_t bytes = 0;
};

void BM_MachineCommandsWithoutAnswer(benchmark::State& state)
{
    sink_client_t client;
    a2s::machine_t machine(&client);
    machine.ev_connect();
    for (auto _ : state)
        machine.ev_async_send_cmd(a2s::commands::message_received("12345"));
    benchmark::DoNotOptimize(client.bytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MachineCommandsWithoutAnswer)->Iterations(1000000);

}  // namespace
