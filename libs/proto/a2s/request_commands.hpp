#pragma once
// Agent requests that the server answers with a command of its own:
// GETCONFIG (CONFIG), GETPERUSERCFG (PERUSERCFG), GETPROFILECFG (PROFILECFG),
// GETRIGHTS (RIGHTS), GETINSTALL (INSTALLLIST), GETMYSCHEDULE (SCHEDULE),
// SAVECONFIG and SAVECONFIGDIFF (CONFIGACCEPTED), GETPRODUCTSMETA
// (PRODUCTSMETA), GETTIME (TIME), GETPROXYLOGIN (PROXYLOGIN) and SIGNCERT
// (SIGNEDCERT).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/a2s/async_cmd.hpp"
#include "proto/a2s/command_table.hpp"
#include "proto/cfg/config.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_exchange.hpp"

namespace network::proto::a2s::commands {

sh_async_cmd get_config(uint32_t component);
// From 3.50; one quoted item per name.
sh_async_cmd get_peruser_config(uint32_t component, const std::vector<std::string>& names);
sh_async_cmd get_profile_config(uint32_t component, const std::vector<std::string>& names);
sh_async_cmd get_rights();
sh_async_cmd get_install_list();
// GETMYSCHEDULE; not sent while the client is restricted.
sh_async_cmd get_schedule();
// Upload of a component's configuration (or of a difference): from 3.50 as
// a tree in the body, to older servers on the header line in the key-value
// form the component reads. The completion learns whether it was accepted.
sh_async_cmd save_config(uint32_t component, cfg::config_t&& config, async_cmd::completion_t::function_t done);
sh_async_cmd save_configdiff(uint32_t component, cfg::config_t&& config, async_cmd::completion_t::function_t done);
sh_async_cmd get_products_meta(std::string&& text);

// The serialisation format of a configuration for `component` at the agreed
// version: 2 (tree) from 3.50, else 1 for the components that read plain
// values, 0 (lists) for the others.
int save_config_format(uint32_t component, uint32_t major, uint32_t minor);

// GETTIME with the agent's time when built. One object takes three round
// trips; the TIME handler adds each echoed time as a sample.
class time_sync : public listed_cmd<> {
public:
    time_sync() : listed_cmd("GETTIME") {}
    network::request_queue build_cmd() const override;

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

// SIGNCERT from 3.62 (older servers: not sent, counted as succeeded): the
// request in PEM form as body, its HMAC-MD5 under the station password
// current when the command is about to be sent as the parameter.
sh_async_cmd sign_certificate(runtime::security::sh_gost_cert_req_t request);

}  // namespace network::proto::a2s::commands
