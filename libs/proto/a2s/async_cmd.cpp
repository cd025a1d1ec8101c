#include "proto/a2s/async_cmd.hpp"

#include "proto/cmd/builder.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exception_log.hpp"

namespace network::proto::a2s {

async_cmd::completion_t::completion_t(const async_cmd& command, function_t f, const char* name)
    : command_(command), function_(std::move(f)), name_(name)
{
}

async_cmd::completion_t::~completion_t()
{
    if (!function_)
        return;
    try {
        function_(command_.succeeded_, command_.delivery_);
    } catch (const std::exception& e) {
        exceptions::log_exception(0, runtime::logging::SS_P2TEXT_A2S, "%s: completion callback failed because of %s",
                                  name_, &e);
    } catch (...) {
        exceptions::log_exception(0, runtime::logging::SS_P2TEXT_A2S, "%s: completion callback failed because of %s",
                                  name_, nullptr);
    }
}

void async_cmd::before_build(if_command_client_t&) {}

network::request_queue async_cmd::build_cmd() const
{
    runtime::pure_virtual_called("virtual network::request_queue network::proto::a2s::async_cmd::build_cmd() const");
}

bool async_cmd::want_reply() const
{
    runtime::pure_virtual_called("virtual bool network::proto::a2s::async_cmd::want_reply() const");
}

bool async_cmd::is_supported(const if_command_client_t&) const { return true; }

bool admit(async_cmd& command, const if_command_client_t& client,
           const std::function<bool(const std::string& word)>& announced)
{
    if (!command.is_supported(client)) {
        command.succeeded_ = true;
        command.delivery_ = delivery_t::unsupported;
        return false;
    }
    const std::string refusal = command.refusal_name();
    if (!refusal.empty() && announced && announced(refusal)) {
        command.succeeded_ = true;
        command.delivery_ = delivery_t::refused;
        return false;
    }
    return true;
}

network::request_queue simple_async_cmd::build_cmd() const
{
    cmd::builder_t b(runtime::lstr_t(word_), false);
    b.reserve(3 * text_.size() + 1);
    b.add_blank();
    b.add_param(text_, false);
    return b.finish();
}

}  // namespace network::proto::a2s
