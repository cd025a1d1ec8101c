#include "agent/cache/manager.hpp"

#include <boost/filesystem/path.hpp>

#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/qeagent_config.pb.h"

namespace qe::cache {

manager_t::manager_t(owner_link_t& owner, std::optional<boost::asio::executor> executor)
    : owner_(owner), retry_timer_(executor ? network::timers::make_steady(*executor) : nullptr)
{
}

manager_t::~manager_t()
{
    *alive_ = false;
    if (retry_timer_)
        retry_timer_->cancel();
}

void manager_t::set_cache_directory()
{
    if (!store_) {
        deprecated_ = std::make_unique<deprecated_t>();
        store_ = std::make_unique<store_t>("store");
        if (retry_timer_)
            store_->set_unsaved_handler([this] { schedule_save(); });
    }
    const boost::filesystem::path dir = owner_.settings().var_lib_dir();
    cf_log(cf_log_t::Debug, [&] { return "Using cache directory: " + quoted(dir); });
    deprecated_->set_cache_directory(dir);
    store_->set_cache_directory(dir);
}

void manager_t::schedule_save()
{
    if (retry_armed_)
        return;
    retry_armed_ = true;
    retry_timer_->expires_after(save_retry_delay);
    retry_timer_->async_wait([this, alive = alive_](const boost::system::error_code& error) {
        if (!error && *alive)
            on_save_timer();
    });
}

void manager_t::on_save_timer()
{
    retry_armed_ = false;
    if (!store_->unsaved())
        return;
    try {
        store_->write();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, std::string("Cannot write cache store: ") + current_exception_text(e));
    }
}

deprecated_t& manager_t::deprecated()
{
    if (!deprecated_)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    return *deprecated_;
}

store_t& manager_t::store()
{
    if (!store_)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    return *store_;
}

std::optional<int> manager_t::stored_mesh_mode()
{
    const State* state = store().state();
    if (!state->has_connection_settings() || !state->connection_settings().has_mesh_mode())
        return std::nullopt;
    return static_cast<int>(state->connection_settings().mesh_mode());
}

void manager_t::store_mesh_mode(int mode)
{
    store_t& stored = store();
    auto& settings = *stored.state()->mutable_connection_settings();
    // A record made here is complete: its version is required.
    if (!settings.has_version())
        settings.set_version(1);
    settings.set_mesh_mode(static_cast<QEMeshMode>(mode));
    stored.write();
}

}  // namespace qe::cache
