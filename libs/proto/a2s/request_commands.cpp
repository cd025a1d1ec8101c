#include "proto/a2s/request_commands.hpp"

#include <memory>
#include <string>

#include "proto/a2s/client.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "proto/cmd/builder.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::commands {

namespace {

// A word with an optional finished parameter text, waiting for `reply`.
class request_cmd : public async_cmd {
public:
    request_cmd(const char* word, const char* reply, std::string text, bool unrestricted_only)
        : word_(word), reply_(reply), text_(std::move(text)), unrestricted_only_(unrestricted_only)
    {
    }
    network::request_queue build_cmd() const override
    {
        cmd::builder_t b(runtime::lstr_t(word_), false);
        if (!text_.empty()) {
            b.reserve(text_.size() + 1);
            b.add_blank();
            b.add_param(runtime::lstr_t(text_), false);
        }
        return b.finish();
    }
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return reply_; }
    bool is_supported(const if_command_client_t& c) const override
    {
        const auto* owner = dynamic_cast<const client*>(&c);
        return !(unrestricted_only_ && owner && owner->restricted) && async_cmd::is_supported(c);
    }

private:
    const char* word_;
    const char* reply_;
    const std::string text_;
    const bool unrestricted_only_;
};

}  // namespace

sh_async_cmd get_config(uint32_t component)
{
    return std::make_shared<request_cmd>("GETCONFIG", "CONFIG", std::to_string(component), false);
}
sh_async_cmd get_rights() { return std::make_shared<request_cmd>("GETRIGHTS", "RIGHTS", "", false); }
sh_async_cmd get_install_list() { return std::make_shared<request_cmd>("GETINSTALL", "INSTALLLIST", "", false); }
sh_async_cmd get_schedule() { return std::make_shared<request_cmd>("GETMYSCHEDULE", "SCHEDULE", "", true); }

network::request_queue time_sync::build_cmd() const
{
    cmd::builder_t b(runtime::lstr_t("GETTIME"), false);
    b.reserve(24);
    b.add_blank();
    b.add_param(runtime::lstr_t(std::to_string(static_cast<uint64_t>(runtime::timestamp_t::now().value))), false);
    return b.finish();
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

}  // namespace network::proto::a2s::commands
