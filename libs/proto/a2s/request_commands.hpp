#pragma once
// Agent requests that the server answers with a command of its own:
// GETCONFIG (CONFIG), GETRIGHTS (RIGHTS), GETINSTALL (INSTALLLIST),
// GETMYSCHEDULE (SCHEDULE) and GETTIME (TIME).

#include <cstdint>

#include "proto/a2s/async_cmd.hpp"

namespace network::proto::a2s::commands {

sh_async_cmd get_config(uint32_t component);
sh_async_cmd get_rights();
sh_async_cmd get_install_list();
// GETMYSCHEDULE; not sent while the client is restricted.
sh_async_cmd get_schedule();

// GETTIME with the agent's time when built. One object takes three round
// trips; the TIME handler adds each echoed time as a sample.
class time_sync : public async_cmd {
public:
    network::request_queue build_cmd() const override;
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return "TIME"; }

    // Adds half the round trip of the GETTIME sent at `echoed` (ticks).
    void add_sample(uint64_t echoed);
    bool complete() const { return samples_ == 3; }
    int64_t mean_half_rtt() const { return samples_ ? sum_ / samples_ : 0; }

private:
    int64_t sum_ = 0;
    uint32_t samples_ = 0;
};

}  // namespace network::proto::a2s::commands
