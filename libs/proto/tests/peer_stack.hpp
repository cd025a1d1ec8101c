#pragma once
// The agent's client over the real stack (transformation, discovery and
// transport layers, real loopback TCP) connected to the management-server test peer.
// Timers run on the test clock: nothing waits for a protocol delay unless the
// test moves the clock.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/layers/transformation_layer.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/a2s/client.hpp"
#include "server_peer.hpp"

namespace peer_test {

using namespace std::chrono_literals;

struct peer_stack_t {
    network::timers::manual_time time;  // before any timer is armed
    boost::asio::io_context io;
    std::shared_ptr<network::transformation_layer> layer;
    std::shared_ptr<network::proto::a2s::client> client;
    std::vector<std::string> connected;  // "<code> <text>" of each on_connected
    std::vector<std::string> violations;
    bool disconnected = false;

    explicit peer_stack_t(uint32_t block_size = 8192)
    {
        network::layer_settings_t settings(0);
        settings.block_size = block_size;
        layer = network::transformation_layer::create(io.get_executor(), settings);
        client = network::proto::a2s::client::create(layer);
        client->on_connected.connect([this](network::proto::a2s::connection_errors code, const char* text) {
            connected.push_back(std::to_string(static_cast<int>(code)) + " " + text);
        });
        client->on_violation.connect([this](const char* reason) { violations.emplace_back(reason); });
        client->on_disconnected.connect([this] { disconnected = true; });
    }
    ~peer_stack_t()
    {
        layer->disconnect();
        client.reset();
        layer.reset();
        io.poll();
    }

    // Station "box" / "station-7" with password "pw" (the peer's default),
    // trusting the peer's certificate.
    static network::proto::connection_params_t station(const server_peer_t& peer)
    {
        network::proto::connection_params_t params;
        params.certificates.insert(peer.certificate());
        params.machine_name = "box";
        params.login = "station-7";
        params.password = "pw";
        params.try_next_server = false;
        return params;
    }
    void connect(const server_peer_t& peer, const network::proto::connection_params_t& params)
    {
        client->connect(peer.target(), params);
    }
    void connect(const server_peer_t& peer) { connect(peer, station(peer)); }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
    {
        return network::timers::run_until(io, done, limit);
    }
    // Runs the agent until the peer's script has ended; its exit status.
    int run_peer(server_peer_t& peer, std::chrono::milliseconds limit = 30s)
    {
        run_until([&] { return peer.finished(); }, limit);
        return peer.status();
    }
    // Moves the test clock by `step` while the agent runs, until `done` or
    // `total` of test time has passed; the test time it took, in seconds.
    double advance_until(const std::function<bool()>& done, std::chrono::milliseconds step,
                         std::chrono::milliseconds total)
    {
        std::chrono::milliseconds passed{0};
        while (!done() && passed < total) {
            run_until(done, 20ms);
            if (done())
                break;
            time.advance(step);
            passed += step;
        }
        run_until(done, 1s);
        return std::chrono::duration<double>(passed).count();
    }
};

}  // namespace peer_test
