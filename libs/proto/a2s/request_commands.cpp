#include "proto/a2s/request_commands.hpp"

#include <memory>
#include <string>

#include "proto/a2s/client.hpp"
#include "proto/cmd/builder.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::commands {

namespace {

class get_schedule_cmd : public async_cmd {
public:
    network::request_queue build_cmd() const override
    {
        cmd::builder_t b(runtime::lstr_t("GETMYSCHEDULE"), false);
        return b.finish();
    }
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return "SCHEDULE"; }
    bool is_supported(const if_command_client_t& c) const override
    {
        const auto* owner = dynamic_cast<const client*>(&c);
        return !(owner && owner->restricted) && async_cmd::is_supported(c);
    }
};

}  // namespace

sh_async_cmd get_schedule() { return std::make_shared<get_schedule_cmd>(); }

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
    sum_ += (runtime::timestamp_t::now().value - static_cast<int64_t>(echoed)) / 2;
    ++samples_;
}

}  // namespace network::proto::a2s::commands
