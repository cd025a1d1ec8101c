#pragma once
// Agent requests that the server answers with a command of its own:
// GETCONFIG (CONFIG), GETRIGHTS (RIGHTS), GETINSTALL (INSTALLLIST),
// GETMYSCHEDULE (SCHEDULE), GETTIME (TIME) and GETPROXYLOGIN (PROXYLOGIN).

#include <cstdint>
#include <memory>

#include "proto/a2s/async_cmd.hpp"
#include "runtime/crypto/gost_exchange.hpp"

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

// GETPROXYLOGIN: a key exchange with the server's matched key, made when the
// command is about to be sent (with the station password as MAC key from
// 3.62); its key block is the body. The answer's password is opened with it.
class get_proxy_login_t : public async_cmd {
public:
    void before_build(if_command_client_t& client) override;
    network::request_queue build_cmd() const override;
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return "PROXYLOGIN"; }

    const std::shared_ptr<runtime::security::exchange::client>& exchange() const { return exchange_; }

private:
    std::shared_ptr<runtime::security::exchange::client> exchange_;
};

}  // namespace network::proto::a2s::commands
