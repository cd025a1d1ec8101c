#include "agent/core/server_connection.hpp"

#include "agent/cache/cert_manager.hpp"
#include "agent/cache/manager.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/scan_request.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/env_storage.hpp"
#include "agent/core/messages_store.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "agent/update/downloader.hpp"
#include "agent/update/updater.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "network/layers/transformation_layer.hpp"
#include "proto/a2s/report_commands.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/a2s/status_commands.hpp"
#include "proto/cmd/number_param.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/text/quote.hpp"
#include "runtime/time/time_units.hpp"
#include "schemas/message.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <utility>

using network::proto::a2s::connection_errors;
using network::proto::a2s::connection_event;

namespace {

constexpr std::int64_t ticks_per_second = 100000000;

// The generator of the reconnection delays: one per process, seeded from the
// random device at first use.
std::minstd_rand0& reconnect_generator()
{
    static std::minstd_rand0 generator([] {
        std::random_device device("default");
        const std::uint32_t seed = device() % 2147483647u;
        return seed == 0 ? 1u : seed;
    }());
    return generator;
}

struct failure_row_t {
    connection_errors result;
    int error;  // zv::QEError, 0 for none
    const char* notice;
    int min_seconds, max_seconds;
};

// What a failed attempt records, logs and waits; results not listed record
// nothing and wait 120..180 s.
constexpr failure_row_t failure_table[] = {
    {connection_errors::unable_to_connect, zv::QE_NETWORK_ERROR, nullptr, 120, 180},
    {connection_errors::negotiation_error, zv::QE_NETWORK_ERROR, nullptr, 120, 180},
    {connection_errors::invalid_signature, zv::QE_BAD_CERTIFICATE, nullptr, 120, 180},
    {connection_errors::newbie_rejected, zv::QE_REJECTED_NEWBIE, nullptr, 1200, 1200},
    {connection_errors::account_expired, zv::QE_ACCOUNT_EXPIRED, "Account expired!", 300, 600},
    {connection_errors::account_blocked, zv::QE_STATION_BLOCKED, "Account blocked temporary!", 300, 600},
    {connection_errors::already_logged_in, zv::QE_ALREADY_LOGGED_IN, nullptr, 120, 180},
    {connection_errors::authorization_failed, zv::QE_BAD_CREDENTIALS, nullptr, 120, 180},
    {connection_errors::try_later, zv::QE_NETWORK_ERROR, nullptr, 120, 180},
    {connection_errors::not_connected, zv::QE_NETWORK_ERROR, nullptr, 120, 180},
};

std::string qe_error_name(int error)
{
    const std::string& name = zv::QEError_Name(static_cast<zv::QEError>(error));
    return name.empty() ? std::to_string(error) : name;
}

// A FindRetry or FindTimeout text; a text that is no decimal number counts
// as absent: the section is persisted and a bad one must not end every start.
std::optional<unsigned> discovery_number(const char* key, const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 10);
        if (used == text.size() && text.find_first_not_of("0123456789") == std::string::npos &&
            value <= std::numeric_limits<unsigned>::max())
            return static_cast<unsigned>(value);
    } catch (const std::exception&) {
    }
    cf_log(cf_log_t::Warning, "[Connector] ", [&] { return std::string("Ignoring invalid ") + key + ": " + text; });
    return std::nullopt;
}

}  // namespace

void register_product_roots()
{
    namespace vfs = network::proto::sftp::vfs;
    vfs::clear_roots();
    vfs::add_server_roots();
    vfs::add_root("etc", ZV_PRODUCT_ETC_DIR, "Directory with configuration files and certificates of Zarvo product");
    vfs::add_root("opt", ZV_PRODUCT_CORE_DIR, "Core directory of Zarvo product");
    vfs::add_root("var", ZV_PRODUCT_VAR_DIR, "Directory with variable data of Zarvo product (virus databases, cache, etc.)");
}

int random_reconnect_timeout(int min, int max)
{
    return std::uniform_int_distribution<int>(min, max)(reconnect_generator());
}

void seed_reconnect_random(std::uint32_t seed) { reconnect_generator().seed(seed); }

qe_server_traits_t::qe_server_traits_t(qe_inventory_t& owner)
    : owner_(owner), base_(&qe::utils::component_codes(false)), current_(&qe::utils::component_codes(true))
{
}

bool qe_server_traits_t::set_merged_unix_apps(bool merged)
{
    if (merged == merged_unix_apps_)
        return false;
    merged_unix_apps_ = merged;
    base_ = &qe::utils::component_codes(false);
    current_ = &qe::utils::component_codes(merged);
    return true;
}

bool qe_server_traits_t::protocol_3_62() const
{
    return owner_.get_server_connection().get_a2s_client()->server_version_at_least(3, 62);
}

bool qe_server_traits_t::base_code(zv::Application app, unsigned& code) const
{
    const bool master = owner_.get_mesh_manager().get_mode() == qe::conf::MESH_MASTER;
    return qe::utils::base_code(*base_, app, protocol_3_62(), master, code);
}

bool qe_server_traits_t::current_code(zv::Application app, unsigned& code) const
{
    return qe::utils::current_code(*current_, app, protocol_3_62(), code);
}

bool qe_server_traits_t::base_application(unsigned code, zv::Application& app) const
{
    return qe::utils::application_of(*base_, code, app);
}

bool qe_server_traits_t::current_application(unsigned code, zv::Application& app) const
{
    return qe::utils::application_of(*current_, code, app);
}

void qe_server_traits_t::save()
{
    // Best effort: the traits are read again at every log-in, and nothing
    // here may keep the station from connecting (the store itself keeps a
    // flag it could not write, to write it later).
    try {
        auto& store = owner_.get_cache_manager().store();
        store.state()->mutable_server_traits()->set_merged_unix_apps(merged_unix_apps_);
        store.write();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Connector] ",
               [&] { return std::string("Cannot save server traits: ") + current_exception_text(e); });
    }
}

std::shared_ptr<qe_server_connection_t> qe_server_connection_t::create(qe_inventory_t& owner)
{
    auto self = std::make_shared<qe_server_connection_t>(owner);
    self->subscribe();
    return self;
}

qe_server_connection_t::qe_server_connection_t(qe_inventory_t& owner)
    : owner_(owner), settings_(owner.get_cache_manager(), owner.get_enterprise_config(), owner.get_mesh_manager()),
      traits_(owner), reconnect_timer_(network::timers::make_steady(owner.get_io_context().get_executor()))
{
    register_product_roots();
    network::layer_settings_t layer(0);
    transport_ = network::transformation_layer::create(owner.get_io_context().get_executor(), layer);
    client_ = client_t::create(transport_);
}

qe_server_connection_t::~qe_server_connection_t()
{
    bindings_.clear();
    scan_request_binding_.disconnect();
    reconnect_timer_->cancel();
    if (client_)
        client_->message_handler = nullptr;
    if (transport_)
        transport_->disconnect();
}

template <class Handler>
auto qe_server_connection_t::weak_slot(Handler handler)
{
    return [weak = weak_from_this(), handler](auto&&... args) {
        if (auto self = weak.lock())
            (self.get()->*handler)(std::forward<decltype(args)>(args)...);
    };
}

void qe_server_connection_t::subscribe()
{
    auto& c = *client_;
    const auto weak = weak_from_this();
    bindings_.emplace_back(c.on_connected.connect(1, weak_slot(&qe_server_connection_t::on_connected)));
    bindings_.emplace_back(c.on_connection_event.connect(weak_slot(&qe_server_connection_t::on_connection_progress)));
    bindings_.emplace_back(c.on_violation.connect(1, weak_slot(&qe_server_connection_t::on_violation)));
    bindings_.emplace_back(c.on_credentials.connect(weak_slot(&qe_server_connection_t::on_credentials)));
    bindings_.emplace_back(c.on_force_update.connect([weak](network::proto::a2s::update_mode_t mode) {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ",
                   [&] { return "Requested force update, mode: " + std::to_string(static_cast<int>(mode)); });
            if (self->updates_authenticated("Force update"))
                self->owner_.get_updater().force_update(mode);
        }
    }));
    bindings_.emplace_back(c.on_snf_update.connect(
        [weak](const std::string& name, unsigned long long size, int value,
               std::vector<network::proto::a2s::file_state_t>& files, const std::string&) {
            if (const auto self = weak.lock()) {
                cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got notification about server updates"; });
                if (self->updates_authenticated("Update offer"))
                    self->owner_.get_updater().on_update_offered(name, size, value, files);
            }
        }));
    bindings_.emplace_back(c.on_rights.connect([weak](const rights::rights_t& rights) {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got new rights"; });
            self->signal_rights(rights);
        }
    }));
    c.sysinfo_start_handler = [weak] {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got start collecting sysinfo request"; });
            self->signal_sysinfo_start();
        }
    };
    c.sysinfo_stop_handler = [weak] {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got stop collecting sysinfo request"; });
            self->signal_sysinfo_stop();
        }
    };
    bindings_.emplace_back(c.on_schedule.connect([weak](const std::string& schedule) {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got new schedule"; });
            self->owner_.get_scheduler().set_schedule(schedule);
        }
    }));
    const auto component_config = [weak](unsigned, unsigned component, const network::proto::cfg::config_t& config) {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ",
                   [&] { return "Got new config for component: " + std::to_string(component); });
            self->signal_component_config(component, config);
        }
    };
    bindings_.emplace_back(c.on_config.connect(component_config));
    bindings_.emplace_back(c.on_peruser_config.connect(component_config));
    bindings_.emplace_back(c.on_profile_config.connect(component_config));
    bindings_.emplace_back(c.on_admin_message.connect(weak_slot(&qe_server_connection_t::on_admin_message)));
    bindings_.emplace_back(c.on_break_scan.connect(
        [weak](network::proto::a2s::child_type_t mask) {
            if (const auto self = weak.lock())
                self->on_break_scan(static_cast<int>(mask));
        }));
    bindings_.emplace_back(c.on_execute_job.connect([weak](const std::string& job) {
        if (const auto self = weak.lock()) {
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got new schedule instant job"; });
            self->owner_.get_scheduler().execute_instant_job(job);
        }
    }));
    c.signed_cert_handler = [weak](const std::vector<network::proto::sh_certificate_t>& certificates) {
        if (const auto self = weak.lock())
            self->owner_.get_cert_manager().write_certificate(certificates);
    };
    c.message_handler = [weak](const std::string& uuid, const std::string& subject, const std::string& body,
                               network::proto::a2s::alert_type_t type, long long time,
                               const std::map<std::string, std::string>& variables) {
        if (const auto self = weak.lock())
            self->on_srv_message(uuid, subject, body, type, time, variables);
    };
    bindings_.emplace_back(c.on_primary_group_changed.connect([weak] {
        if (const auto self = weak.lock())
            self->signal_group_changed();
    }));

}

bool qe_server_connection_t::is_connected() const { return client_->is_ready(); }

bool qe_server_connection_t::session_authenticated() const
{
    return client_ && client_->session().connection().has_server_key();
}

bool qe_server_connection_t::updates_authenticated(const char* what) const
{
    if (session_authenticated())
        return true;
    cf_log(cf_log_t::Warning, "[Connector] ",
           [&] { return std::string(what) + " ignored: the session's server is not authenticated"; });
    return false;
}

std::string qe_server_connection_t::get_server()
{
    if (is_connected())
        return client_->name();
    return settings_.get_server();
}

void qe_server_connection_t::configure(bool first)
{
    configure_environment();
    if (!first || first_passes_ != 0)
        return;
    owner_.get_my_info().schedule_report();
    // Settings that fail to load leave the work to the fallback's pass.
    settings_.load();
    ++first_passes_;
    if (!settings_.has_settings()) {
        owner_.get_cache_manager().store().reset_server_state();
        return;
    }
    load_server_traits();
    signal_station_id(settings_.get_station_id());
    connect();
}

// The storage persists across passes: the sender restarts only when the
// storage or the period changes.
void qe_server_connection_t::configure_environment()
{
    auto& enterprise = owner_.get_enterprise_config();
    if (!enterprise.get_environment_enable()) {
        env_storage_.reset();
        client_->set_env_storage(nullptr, 0);
        return;
    }
    if (!env_storage_)
        env_storage_ = std::make_shared<env_storage_t>(owner_.get_cache_manager().store());
    // A period beyond the tick range is the longest one.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / runtime::time::ticks_per_minute;
    const auto minutes = std::min(enterprise.get_environment_period(), longest);
    client_->set_env_storage(env_storage_, static_cast<std::int64_t>(minutes) * runtime::time::ticks_per_minute);
}

void qe_server_connection_t::load_server_traits()
{
    auto& store = owner_.get_cache_manager().store();
    const auto* state = store.state();
    if (state->has_server_traits()) {
        if (traits_.set_merged_unix_apps(state->server_traits().merged_unix_apps()))
            signal_traits_changed();
    } else {
        traits_.save();
    }
}

void qe_server_connection_t::apply_discovery_params()
{
    auto& enterprise = owner_.get_enterprise_config();
    const auto retry = discovery_number("FindRetry", enterprise.get_find_retry());
    const auto timeout = discovery_number("FindTimeout", enterprise.get_find_timeout());
    // Applied at every attempt, so that a key taken out restores the default.
    network::layer_settings_t layer(0);
    layer.explorer.timeout = runtime::timestamp_t(3 * ticks_per_second);
    layer.explorer.retries = 3;
    if (retry)
        layer.explorer.retries = *retry;
    if (timeout)
        layer.explorer.timeout = runtime::timestamp_t(static_cast<std::int64_t>(*timeout) * ticks_per_second);
    client_->set_transport_params(layer);
}

void qe_server_connection_t::connect()
{
    cf_log(cf_log_t::Debug, "[Connector] ", [&] { return "Starting connection to: " + settings_.get_server(); });
    apply_discovery_params();
    const connection_params_t params = settings_.get_params();
    // The attempt replaces any earlier one, whose loss may never be reported.
    link_up_ = false;
    closing_ = false;
    order_waiting_ = false;
    attempt_live_ = true;
    client_->connect(settings_.get_server(), params);
    owner_.get_my_info().log_connecting(get_server());
    cf_log(cf_log_t::Debug, "[Connector] ",
           [&] { return "Station will be connected in " + std::to_string(params.mesh_mode) + " mode"; });
}

void qe_server_connection_t::connect_scan_request()
{
    scan_request_binding_.disconnect();
    scan_request_binding_ = client_->on_qeskan.connect(weak_slot(&qe_server_connection_t::on_scan_request));
}

void qe_server_connection_t::on_connected(connection_errors result, const char* text)
{
    cf_log(cf_log_t::Debug, "[Connector] ", [&] {
        return "on_connected result: " + std::to_string(static_cast<unsigned>(result)) + ": " + (text ? text : "");
    });
    if (result == connection_errors::none) {
        session_up_ = true;
        // Logged in: nothing left to wait for.
        if (reconnect_armed_)
            cancel_reconnect_timer();
        settings_.clear_group_and_rate();
        connect_scan_request();
        if (traits_.set_merged_unix_apps(client_->server_version_at_least(3, 12))) {
            traits_.save();
            signal_traits_changed();
        }
        signal_connected();
        const std::string station = settings_.get_station_id();
        if (station != last_station_id_) {
            signal_station_id(station);
            last_station_id_ = station;
        }
        owner_.get_my_info().set_accepted(get_server());
        owner_.get_cert_manager().create_key(false);
        return;
    }
    record_failure(result);
}

void qe_server_connection_t::record_failure(connection_errors result)
{
    const failure_row_t* row = nullptr;
    for (const auto& r : failure_table)
        if (r.result == result)
            row = &r;
    int min = 120, max = 180;
    if (row) {
        if (row->notice)
            cf_log(cf_log_t::Notice, "[Connector] ", [&] { return row->notice; });
        owner_.get_my_info().log_error(get_server(), static_cast<zv::QEError>(row->error));
        if (!row->notice)
            cf_log(cf_log_t::Info, "[Connector] ",
                   [&] { return "Non fatal error during connection establishment: " + qe_error_name(row->error); });
        min = row->min_seconds;
        max = row->max_seconds;
    }
    link_up_ = false;
    closing_ = false;
    attempt_live_ = false;
    // A requested reconnection that found no session ends with this result.
    reconnect_requested_ = false;
    if (disconnected_by_order_ || shutting_down_)
        return;  // no wait to cancel or arm
    cancel_reconnect_timer();
    schedule_reconnect(min, max);
}

void qe_server_connection_t::on_connection_progress(connection_event event)
{
    cf_log(cf_log_t::Debug, "[Connector] ",
           [&] { return "Connection progress event: " + std::to_string(static_cast<unsigned>(event)); });
    switch (event) {
    case connection_event::connected:
        link_up_ = true;
        owner_.get_my_info().log_connected(get_server());
        break;
    case connection_event::newbie: owner_.get_my_info().set_pending(get_server()); break;
    case connection_event::disconnected: {
        const bool was_up = std::exchange(session_up_, false);
        link_up_ = false;
        closing_ = false;
        attempt_live_ = false;
        signal_disconnected();
        if (was_up)
            owner_.get_my_info().log_error(get_server(), reconnect_requested_ ? zv::QE_SERVER_REQUESTED_RECONNECT
                                                                               : zv::QE_NETWORK_ERROR);
        if (shutdown_completion_) {
            auto completion = std::move(shutdown_completion_);
            shutdown_completion_ = nullptr;
            completion();
            return;
        }
        if (std::exchange(order_waiting_, false)) {
            connect_after_loss();
            break;
        }
        // An attempt that never logged in ends with its result, which
        // records the failure and waits.
        if (!was_up)
            return;
        if (std::exchange(reconnect_requested_, false)) {
            cancel_reconnect_timer();
            schedule_reconnect(1);
        } else if (!reconnect_armed_) {
            // A violation of this session armed the wait already.
            schedule_reconnect(120, 180);
        }
        break;
    }
    default: break;
    }
}

void qe_server_connection_t::on_violation(const char* reason)
{
    cf_log(cf_log_t::Error, "[Connector] ", [&] { return std::string("Got VIOLATION: ") + (reason ? reason : ""); });
    closing_ = true;
    schedule_reconnect(120, 180);
}

// The connect order that waited for the session takes over: no wait of the
// old session delays it. Posted, so that the client has seen its loss through.
void qe_server_connection_t::connect_after_loss()
{
    reconnect_requested_ = false;
    if (reconnect_armed_)
        cancel_reconnect_timer();
    boost::asio::post(owner_.get_io_context(), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->shutting_down_ || self->disconnected_by_order_ || self->attempt_live_)
            return;
        try {
            self->connect();
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, "[Connector] ",
                   [&] { return std::string("Cannot connect: ") + current_exception_text(e); });
            self->schedule_reconnect(120, 180);
        }
    });
}

bool qe_server_connection_t::may_wait() const
{
    // Neither a stop nor a disconnect order leaves a wait behind.
    return !shutting_down_ && !disconnected_by_order_;
}

void qe_server_connection_t::schedule_reconnect(int min, int max)
{
    if (min == max || !may_wait())
        return schedule_reconnect(min);
    const int delay = random_reconnect_timeout(min, max);
    cf_log(cf_log_t::Debug, "[Connector] ",
           [&] { return "Reconnection timeout is set to " + std::to_string(delay) + " seconds"; });
    schedule_reconnect(delay);
}

void qe_server_connection_t::schedule_reconnect(int seconds)
{
    if (!may_wait())
        return;
    cf_log(cf_log_t::Debug, "[Connector] ",
           [&] { return "Will try to reconnect after: " + std::to_string(seconds) + " secs"; });
    reconnect_timer_->expires_after(static_cast<std::int64_t>(seconds) * ticks_per_second);
    reconnect_armed_ = true;
    reconnect_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (const auto self = weak.lock())
            self->on_reconnect_timer(error);
    });
    owner_.get_my_info().log_paused(get_server(), static_cast<std::uint32_t>(seconds) * 1000u);
}

std::int64_t qe_server_connection_t::reconnect_pending_ticks() const
{
    return reconnect_armed_ ? reconnect_timer_->expires_from_now() : 0;
}

void qe_server_connection_t::cancel_reconnect_timer()
{
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Canceling reconnection timer"; });
    boost::system::error_code error;
    reconnect_timer_->cancel(error);
    reconnect_armed_ = false;
    if (error)
        throw_system_error(error, "cancel");
}

void qe_server_connection_t::on_reconnect_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    reconnect_armed_ = false;
    if (error) {
        cf_log(cf_log_t::Error, "[Connector] ", [&] { return "Reconnect timer error: " + error.message(); });
        owner_.stop(error_code_to_zv_error(error));
        return;
    }
    if (is_connected()) {
        cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Skip reconnecting: already connected"; });
        return;
    }
    // A wait left from an earlier connection never tears down the one in
    // progress (a station waiting for approval stays connected for hours).
    if (link_up_) {
        cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Skip reconnecting: a connection is in progress"; });
        return;
    }
    if (disconnected_by_order_)
        return;
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Reconnecting"; });
    connect();
}

void qe_server_connection_t::reconnect()
{
    cf_log(cf_log_t::Info, "[Connector] ", [] { return "Reconnecting"; });
    settings_.load();
    boost::asio::post(owner_.get_io_context(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->reconnect_requested_ = true;
            self->close_session();
        }
    });
}

void qe_server_connection_t::disconnect()
{
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Disconnecting"; });
    if (disconnected_by_order_) {
        // Dropped and disconnected by the first order; nothing connected since.
        owner_.get_configd_tie().send_disconnect_response();
        return;
    }
    cancel_reconnect_timer();
    disconnected_by_order_ = true;
    owner_.get_cache_manager().store().reset_server_state();
    owner_.get_configd_tie().send_disconnect_response();
    owner_.get_cert_manager().delete_mesh_certificates();
    close_session();
}

bool qe_server_connection_t::session_closing() const
{
    return closing_ || client_->session().connection().stopping();
}

void qe_server_connection_t::close_session()
{
    closing_ = true;
    client_->smart_disconnect();
}

void qe_server_connection_t::shutdown(std::function<void()> completion)
{
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Shutdown requested"; });
    shutting_down_ = true;
    if (is_connected()) {
        shutdown_completion_ = std::move(completion);
        client_->smart_disconnect();
        return;
    }
    client_->smart_disconnect();
    completion();
}

void qe_server_connection_t::on_connect_request(const zv::QEConnection& request)
{
    zv::Error error;
    try {
        const bool changed = settings_.apply_connect_request(request);
        const bool ordered_off = std::exchange(disconnected_by_order_, false);
        const bool closing = session_closing();
        if (!changed && !ordered_off && link_up_ && !closing) {
            // The connection up is the one ordered.
            cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Connect order changes nothing"; });
            owner_.get_configd_tie().send_connect_response(error);
            return;
        }
        // The order starts a connection of its own: no wait left from an
        // earlier one may start another.
        cancel_reconnect_timer();
        if (is_connected()) {
            // The session ends first (unless it is ending already); the
            // ordered connection starts once it has.
            order_waiting_ = true;
            if (!closing)
                close_session();
        } else {
            connect();
        }
        owner_.get_my_info().set_connecting(get_server());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Debug, "[Connector] ",
               [&] { return std::string("QE Async Connect: ") + current_exception_text(e); });
        exception_to_error(&error, e);
    }
    owner_.get_configd_tie().send_connect_response(error);
}

void qe_server_connection_t::on_credentials(const char* identifier, const char* password)
{
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got credentials from QE server"; });
    const std::string id = identifier ? identifier : "";
    if (boost::iequals(id, "GOAWAY")) {
        cf_log(cf_log_t::Error, "[Connector] ", [] { return "Got GOAWAY from QE server"; });
        return;
    }
    try {
        settings_.set_credentials(id, password ? password : "");
        signal_station_id(settings_.get_station_id());
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[Connector] ",
               [&] { return std::string("Cannot save credentials in cache: ") + current_exception_text(e); });
        owner_.stop(exception_to_exit_code(e));
    }
}

namespace {

// Each byte's value in the standard base64 alphabet, 255 for every other byte.
constexpr std::array<std::uint8_t, 256> base64_decode_abc = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(255);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}();

// Standard padded base64 without white space; nullopt when malformed.
std::optional<std::string> base64_decode(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                ++pad;
                group <<= 6;
                continue;
            }
            if (pad != 0 || base64_decode_abc[c] == 255)
                return std::nullopt;
            group = group << 6 | base64_decode_abc[c];
        }
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2)
            out.push_back(static_cast<char>(group >> 8 & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

std::string dequoted(const std::string& parameter)
{
    std::string out;
    runtime::quote::dequote(runtime::lstr_t(parameter), out);
    return out;
}

std::string variable(const std::map<std::string, std::string>& variables, const char* name)
{
    const auto it = variables.find(name);
    return it == variables.end() ? std::string() : it->second;
}

}  // namespace

void qe_server_connection_t::on_admin_message(const std::string& text)
{
    std::vector<std::string> p;
    boost::split(p, text, [](char c) { return c == '\t' || c == ' '; });
    if (p.size() < 9) {
        cf_log(cf_log_t::Error, "[Connector] ",
               [&] { return "Invalid number of admin message parameters: " + std::to_string(p.size()); });
        return;
    }
    zv::Message message;
    message.set_acquisition_time(static_cast<std::uint64_t>(network::proto::cmd::signed_number_param(
        runtime::lstr_t(dequoted(p[8])), "acquisition_time", typeid(std::int64_t), 10)));
    message.set_message(dequoted(p[7]));
    message.set_logotype_url(dequoted(p[1]));
    message.set_logotype_text(dequoted(p[2]));
    if (p[3] != "-") {
        if (const auto logo = base64_decode(dequoted(p[3])))
            message.set_logotype_bmp_file(*logo);
        else
            cf_log(cf_log_t::Error, "[Connector] ", [] { return "Cannot decode logotype_bmp_file"; });
    }
    message.set_link_url(dequoted(p[5]));
    message.set_link_text(dequoted(p[6]));
    owner_.get_server_messages_store().add_admin_message(message);
}

void qe_server_connection_t::on_srv_message(const std::string& uuid, const std::string& subject,
                                            const std::string& body, network::proto::a2s::alert_type_t type,
                                            long long time, const std::map<std::string, std::string>& variables)
{
    cf_log(cf_log_t::Debug, "[Connector] ", [&] {
        return "Got new srv message: " + uuid + ": " + subject + " (" + std::to_string(static_cast<unsigned>(type)) +
               ")";
    });
    const int number = static_cast<int>(type);
    qe::Notification note;
    note.set_uuid(uuid);
    note.set_server(get_server());
    note.set_subject(subject);
    note.set_body(body);
    note.set_type(qe::NotificationType_IsValid(number) ? static_cast<qe::NotificationType>(number)
                                                       : qe::QE_ALERT_TYPE_NONE);
    note.set_timestamp(static_cast<std::uint64_t>(runtime::timestamp_t(time).to_time_t()));
    note.set_station_id(variable(variables, "GEN.StationID"));
    note.set_station_name(variable(variables, "GEN.StationName"));
    note.set_station_ip(variable(variables, "GEN.StationAddress"));
    note.set_is_read(false);
    owner_.get_server_messages_store().add_notification(note);
}

void qe_server_connection_t::on_break_scan(int mask)
{
    if (mask & 2)
        owner_.get_scheduler().cancel_qeskan_tasks();
    if (mask & 1) {
        // Each scan's completion, posted, removes its entry.
        std::vector<std::uint64_t> tasks;
        for (const auto& scan : scans_)
            if (scan.task)
                tasks.push_back(scan.task);
        for (const auto task : tasks)
            owner_.get_scanner().cancel_scantask(task);
    }
}

void qe_server_connection_t::on_scan_request(const std::string& settings)
{
    cf_log(cf_log_t::Debug, "[Connector] ", [] { return "Got new scan request"; });
    const std::uint64_t id = ++last_scan_id_;
    scans_.push_back({id, 0});
    const auto entry = std::prev(scans_.end());
    try {
        const auto request = qe_convert_scan_request_from_qe(settings);
        entry->task = owner_.get_scanner().scan(request, [weak = weak_from_this(), id](const boost::system::error_code&) {
            if (const auto self = weak.lock())
                self->scans_.remove_if([id](const server_scan_t& s) { return s.id == id; });
        });
    } catch (const std::exception& e) {
        scans_.erase(entry);
        cf_log(cf_log_t::Warning, "[Connector] ",
               [&] { return std::string("Cannot process scan request: ") + current_exception_text(e); });
    }
}

void qe_server_connection_t::send_command(const network::proto::a2s::sh_async_cmd& command)
{
    if (command_sink)
        command_sink(command);
    else
        client_->send(command);
}

void qe_server_connection_t::send_get_config(unsigned component)
{
    send_command(network::proto::a2s::commands::get_config(component));
}

void qe_server_connection_t::send_get_rights() { send_command(network::proto::a2s::commands::get_rights()); }

void qe_server_connection_t::send_get_schedule() { send_command(network::proto::a2s::commands::get_schedule()); }

void qe_server_connection_t::send_c_start(std::uint32_t pid, zv::Application app, const std::string& a,
                                          const std::string& b)
{
    unsigned code = 0;
    if (!traits_.base_code(app, code)) {
        cf_log(cf_log_t::Debug, "[Connector] ", [&] { return "No server code for component " + std::to_string(app); });
        return;
    }
    send_c_start(pid, app, code, a, b);
}

void qe_server_connection_t::send_c_start(std::uint32_t pid, zv::Application app, unsigned component,
                                          const std::string& a, const std::string& b)
{
    send_command(network::proto::a2s::commands::c_start(pid, qe::utils::get_child_type(app), component, a, b,
                                                        runtime::timestamp_t::now()));
}

void qe_server_connection_t::send_c_end(std::uint64_t pid) { send_command(network::proto::a2s::commands::c_end(pid)); }

void qe_server_connection_t::send_station_link(std::string text, bool flag)
{
    send_command(network::proto::a2s::commands::station_link(std::move(text), runtime::timestamp_t::now(), flag));
}

void qe_server_connection_t::send_virus_bases(const std::string& text)
{
    send_command(network::proto::a2s::commands::virus_bases(text));
}

void qe_server_connection_t::send_base_status(const std::string& text)
{
    send_command(network::proto::a2s::commands::base_status(text));
}

void qe_server_connection_t::send_agent_status(const std::string& text)
{
    send_command(network::proto::a2s::commands::agent_status(text, 0));
}

void qe_server_connection_t::send_installed(const std::string& text)
{
    send_command(network::proto::a2s::commands::installed(text));
}

void qe_server_connection_t::send_modules(const std::string& text)
{
    send_command(network::proto::a2s::commands::modules(text));
}

void qe_server_connection_t::send_iscan_state(const std::string& a, const std::string& b, const std::string& c)
{
    send_command(network::proto::a2s::commands::iscan_state(a, b, c));
}

void qe_server_connection_t::send_iscan_stat(const std::string& a, const std::string& b)
{
    send_command(network::proto::a2s::commands::iscan_stat(a, b));
}

void qe_server_connection_t::send_sysinfo_start(const std::string& id)
{
    send_command(network::proto::a2s::commands::sysinfo_started(id));
}

void qe_server_connection_t::send_sysinfo_stop(const std::string& id)
{
    send_command(network::proto::a2s::commands::sysinfo_stopped(id));
}

void qe_server_connection_t::send_sysinfo_ok(const std::string& id, const std::string& text)
{
    send_command(network::proto::a2s::commands::sysinfo_ok(id, text));
}

void qe_server_connection_t::send_sysinfo_fail(const std::string& id, const std::string& text)
{
    send_command(network::proto::a2s::commands::sysinfo_failed(id, text));
}

void qe_server_connection_t::send_sysinfo_progress(const std::string& id, int percent)
{
    send_command(network::proto::a2s::commands::sysinfo_progress(id, percent));
}

void qe_server_connection_t::send_sign_certificate(const runtime::security::gost_cert_req_t& request)
{
    send_command(
        network::proto::a2s::commands::sign_certificate(std::make_shared<runtime::security::gost_cert_req_t>(request)));
}

void qe_server_connection_t::send_user_logon(const std::string& user, std::uint32_t pid, runtime::timestamp_t time,
                                             std::uint32_t kind, const std::string& host, bool logged_in)
{
    send_command(network::proto::a2s::commands::user_logon(user, pid, time, kind, host, logged_in, nullptr));
}

void qe_server_connection_t::send_save_config(unsigned component, network::proto::cfg::config_t&& tree,
                                              std::function<void(bool)> done)
{
    send_command(network::proto::a2s::commands::save_config(component, std::move(tree), std::move(done)));
}

void qe_server_connection_t::send_save_configdiff(unsigned component, network::proto::cfg::config_t&& tree,
                                                  std::function<void(bool)> done)
{
    send_command(network::proto::a2s::commands::save_configdiff(component, std::move(tree), std::move(done)));
}

void qe_server_connection_t::send_update_download(const std::string& product, std::uint64_t revision, int offer,
                                                  const std::vector<char>& mask,
                                                  std::shared_ptr<qe::update::downloader_t> downloader,
                                                  std::function<void(bool)> done)
{
    send_command(network::proto::a2s::commands::update_download(product, revision, offer,
                                                                std::vector<std::uint8_t>(mask.begin(), mask.end()),
                                                                nullptr, std::move(done), 0, 0, std::move(downloader)));
}

void qe_server_connection_t::send_product_state(
    const std::vector<network::proto::a2s::commands::product_state_t>& states, bool anf)
{
    send_command(network::proto::a2s::commands::product_state(owner_.get_config().settings().update_platform(),
                                                              states, anf));
}
