#include "proto/a2s/request_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "proto/a2s/client.hpp"
#include "proto/a2s/command_items.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/start/statics.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::commands {

namespace {

namespace logging = runtime::logging;

using w_t = command_items_t;
using self_t = const async_cmd;

class schedule_cmd : public written_cmd {
public:
    schedule_cmd() : written_cmd("GETMYSCHEDULE", [](w_t&, self_t&) {}) {}
    bool is_supported(const if_command_client_t& c) const override
    {
        const auto* owner = dynamic_cast<const client*>(&c);
        return !(owner && owner->restricted) && written_cmd::is_supported(c);
    }
};

// The component and one quoted item per name.
sh_async_cmd component_request(const char* word, uint32_t component, const std::vector<std::string>& names)
{
    return std::make_shared<written_cmd>(word, [=](w_t& w, self_t&) {
        w.d(component);
        for (const std::string& name : names)
            w.q(name);
    });
}

class save_config_base_t : public listed_cmd<> {
public:
    save_config_base_t(const char* word, const char* completion_name, uint32_t component, cfg::config_t&& config,
                       async_cmd::completion_t::function_t done)
        : listed_cmd(word), completion_(*this, std::move(done), completion_name), config_(std::move(config)),
          component_(component)
    {
    }
    network::request_queue build_cmd() const override
    {
        config_.dump("Save config");
        const int format = save_config_format(component_, proto_major_, proto_minor_);
        std::string text;
        config_.write(text, format);
        const char* word = row().word;
        if (!version_at_least(3, 50)) {
            command_items_t w(word, false);
            w.d(component_).r(text);
            return w.finish();
        }
        if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_TRACE3)) {
            std::string shown;
            config_.write(shown, format, true);
            logging::message(h, "%.*s %u -> %.*s", static_cast<int>(std::char_traits<char>::length(word)), word,
                             component_, static_cast<int>(shown.size()), shown.data());
        }
        command_items_t w(word, true);
        w.d(component_).body(std::move(text));
        return w.finish();
    }

private:
    completion_t completion_;
    const cfg::config_t config_;
    const uint32_t component_;
};

class sign_certificate_cmd : public listed_cmd<> {
public:
    explicit sign_certificate_cmd(runtime::security::sh_gost_cert_req_t request)
        : listed_cmd("SIGNCERT"), request_(std::move(request))
    {
    }
    // The key is read at each hand-over: the password may have changed
    // since the command was made.
    void before_build(if_command_client_t& c) override
    {
        auto* owner = dynamic_cast<client*>(&c);
        if (!owner)
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "agent client for SIGNCERT");
        const std::string password = owner->session().server_info().password;
        hmac_ = std::make_shared<runtime::hmac_md5_t>(password.data(), password.size());
    }
    network::request_queue build_cmd() const override
    {
        if (!hmac_)
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "hmac_ && \"HMAC context missed\"");
        std::string pem;
        if (request_)
            request_->to_pem(pem);
        const std::string mac = hmac_->compute(pem.data(), pem.size()).hex_digest();
        static const bool debug = runtime::switches::flag("ZRVCSD_PROTOCOL_CLIENT_DEBUG");
        if (debug)
            if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_DEBUG))
                logging::message(h, "HMAC-%s: %.*s", hmac_->name(), static_cast<int>(mac.size()), mac.data());
        w_t w(row().word, true);
        w.q(mac);
        w.body(std::move(pem));
        return w.finish();
    }

private:
    runtime::security::sh_gost_cert_req_t request_;
    std::shared_ptr<runtime::hmac_md5_t> hmac_;
};

}  // namespace

int save_config_format(uint32_t component, uint32_t major, uint32_t minor)
{
    static constexpr uint32_t plain_values[] = {9, 10, 12, 39, 40, 43, 44, 49, 50, 51, 105, 108, 110, 111, 112};
    if (major > 3 || (major == 3 && minor >= 50))
        return 2;
    return std::find(std::begin(plain_values), std::end(plain_values), component) != std::end(plain_values) ? 1 : 0;
}

sh_async_cmd get_config(uint32_t component) { return component_request("GETCONFIG", component, {}); }
sh_async_cmd get_peruser_config(uint32_t component, const std::vector<std::string>& names)
{
    return component_request("GETPERUSERCFG", component, names);
}
sh_async_cmd get_profile_config(uint32_t component, const std::vector<std::string>& names)
{
    return component_request("GETPROFILECFG", component, names);
}
sh_async_cmd get_rights()
{
    return std::make_shared<written_cmd>("GETRIGHTS", [](w_t&, self_t&) {});
}
sh_async_cmd get_install_list()
{
    return std::make_shared<written_cmd>("GETINSTALL", [](w_t&, self_t&) {});
}
sh_async_cmd get_schedule() { return std::make_shared<schedule_cmd>(); }

sh_async_cmd save_config(uint32_t component, cfg::config_t&& config, async_cmd::completion_t::function_t done)
{
    return std::make_shared<save_config_base_t>("SAVECONFIG", "save_config", component, std::move(config),
                                                std::move(done));
}
sh_async_cmd save_configdiff(uint32_t component, cfg::config_t&& config, async_cmd::completion_t::function_t done)
{
    return std::make_shared<save_config_base_t>("SAVECONFIGDIFF", "save_config_diff", component, std::move(config),
                                                std::move(done));
}

sh_async_cmd get_products_meta(std::string&& text)
{
    return std::make_shared<written_cmd>("GETPRODUCTSMETA", [text = std::move(text)](w_t& w, self_t&) { w.q(text); });
}

network::request_queue time_sync::build_cmd() const
{
    command_items_t w(row().word, false);
    w.d(static_cast<uint64_t>(runtime::timestamp_t::now().value));
    return w.finish();
}

void time_sync::add_sample(uint64_t echoed)
{
    // The echoed time comes from the server: nothing may overflow.
    sum_ = saturated_add(sum_, saturated_sub(runtime::timestamp_t::now().value, static_cast<int64_t>(echoed)) / 2);
    ++samples_;
}

void get_proxy_login_t::before_build(if_command_client_t& c)
{
    auto* owner = dynamic_cast<client*>(&c);
    const auto& key = owner ? owner->session().connection().server_key() : nullptr;
    if (!key)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "server key for GETPROXYLOGIN");
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (owner->server_version_at_least(3, 62)) {
        const std::string password = owner->session().server_info().password;
        mac = std::make_shared<runtime::hmac_md5_t>(password.data(), password.size());
    }
    exchange_ = std::make_shared<runtime::security::exchange::client>(*key, mac);
}

network::request_queue get_proxy_login_t::build_cmd() const
{
    if (!exchange_)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                     "exchange_ && \"key exchange client missed\"");
    cmd::builder_t b(runtime::lstr_t("GETPROXYLOGIN"), true);
    b.set_body(std::string(reinterpret_cast<const char*>(exchange_->key_block()), exchange_->key_block_length()));
    return b.finish();
}

sh_async_cmd sign_certificate(runtime::security::sh_gost_cert_req_t request)
{
    return std::make_shared<sign_certificate_cmd>(std::move(request));
}

}  // namespace network::proto::a2s::commands
