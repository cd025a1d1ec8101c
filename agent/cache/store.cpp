#include "agent/cache/store.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>

#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "agent/cache/detail/debug_log.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"

namespace fs = boost::filesystem;

namespace qe::cache {

using detail::debug_log;

store_t::store_t(std::string name) : name_(std::move(name)) {}

store_t::~store_t() = default;

void store_t::set_cache_directory(const fs::path& dir)
{
    file_.set_path(dir / name_);
    if (state_ || !file_.exists())
        return;
    debug_log([&] { return "Reading cache file: " + quoted(name_); });
    if (file_.read([this](const void* data, unsigned size) { accept(data, size); }))
        return;
    cf_log_message(cf_log_t::Error, "Cannot read cache store: Data file corrupted");
    keep_refused();
    cf_log_message(cf_log_t::Error, "Starting in standalone mode");
}

void store_t::accept(const void* data, unsigned size)
{
    auto parsed = std::make_unique<State>();
    // Parsed partially first: the library would print its own complaint.
    if (parsed->ParsePartialFromArray(data, int(size)) && parsed->IsInitialized() && parsed->version() == 1) {
        state_ = std::move(parsed);
        return;
    }
    debug_log([&] { return "Cannot read cache file: " + quoted(name_) + ": Data file corrupted"; });
    keep_refused();
}

void store_t::keep_refused() const
{
    const fs::path bad = fs::path(file_.path()).concat(".bad");
    if (std::rename(file_.path().c_str(), bad.c_str()) == 0)
        cf_log_message(cf_log_t::Error, "Refused cache file kept as " + quoted(bad));
    else
        throw_filesystem_error("rename", file_.path(), errno_code());
}

State* store_t::state()
{
    if (!state_) {
        auto fresh = std::make_unique<State>();
        fresh->set_version(1);
        state_ = std::move(fresh);
        write();
    }
    return state_.get();
}

void store_t::write()
{
    if (!state_ || !state_->IsInitialized())
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "state");
    debug_log([&] { return "Writing cache file: " + quoted(name_); });
    std::string bytes;
    bytes.resize(state_->ByteSizeLong());
    if (!state_->SerializeToArray(bytes.data(), int(bytes.size())) ||
        !file_.write(bytes.data(), unsigned(bytes.size())))
        throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "state");
}

void store_t::reset_server_state()
{
    if (!state_)
        return;
    State& s = *state_;
    s.clear_my_info();
    s.clear_scheduler();
    s.clear_message_queue();
    s.clear_data_bank();
    s.clear_connection_settings();
    s.clear_repository_state();
    s.clear_rights();
    s.clear_enterprise_agent();
    s.clear_enterprise_network();
    s.clear_unix_agent();
    s.clear_conf_stash();
    s.clear_overlay_state();
    s.clear_server_traits();
    write();
}

}  // namespace qe::cache
