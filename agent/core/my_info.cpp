#include "agent/core/my_info.hpp"

#include "agent/cache/manager.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/conf/effective_settings.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/time/timestamp.hpp"

#include <boost/asio/error.hpp>

namespace {

using my_info_t = qe::cache::MyInfo;

bool valid(const qe::cache::State& state)
{
    return state.has_my_info() && state.my_info().has_version() && state.my_info().version() == 1 &&
           state.my_info().has_state();
}

}  // namespace

qe_my_info_t::qe_my_info_t(qe_inventory_t& owner)
    : owner_(owner), timer_(network::timers::make_steady(owner.get_io_context().get_executor())), log_(log_capacity)
{
}

void qe_my_info_t::set_state(my_info_t::MyInfoState state, const std::string& server)
{
    auto& store = owner_.get_cache_manager().store();
    auto* info = store.state()->mutable_my_info();
    info->Clear();
    info->set_version(1);
    info->set_state(state);
    info->set_server(server);
    store.write();
    schedule_report();
}

void qe_my_info_t::set_connecting(const std::string& server) { set_state(my_info_t::CONNECTING, server); }
void qe_my_info_t::set_pending(const std::string& server) { set_state(my_info_t::PENDING, server); }
void qe_my_info_t::set_accepted(const std::string& server) { set_state(my_info_t::ACCEPTED, server); }

zv::QELog qe_my_info_t::record(const std::string& endpoint) const
{
    zv::QELog record;
    record.set_time(static_cast<std::uint64_t>(runtime::timestamp_t::now().to_time_t()));
    record.set_endpoint(endpoint);
    return record;
}

void qe_my_info_t::log_connecting(const std::string& endpoint)
{
    auto r = record(endpoint);
    r.set_connecting(true);
    add_log(r);
}

void qe_my_info_t::log_connected(const std::string& endpoint)
{
    auto r = record(endpoint);
    r.set_connected_ok(true);
    add_log(r);
}

void qe_my_info_t::log_error(const std::string& endpoint, zv::QEError error)
{
    auto r = record(endpoint);
    r.set_error(error);
    add_log(r);
}

void qe_my_info_t::log_paused(const std::string& endpoint, std::uint32_t delay_ms)
{
    auto r = record(endpoint);
    r.set_paused_ms(delay_ms);
    add_log(r);
}

void qe_my_info_t::add_log(const zv::QELog& record)
{
    log_.push_back(record);
    schedule_report();
}

void qe_my_info_t::schedule_report()
{
    if (pending_)
        return;
    pending_ = true;
    timer_->expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(report_delay).count() / 10);
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock())
            self->on_report_timer(error);
    });
}

void qe_my_info_t::on_report_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        cf_log(cf_log_t::Error, [&] { return "Appinfo timer: " + error.message(); });
        owner_.stop(error_code_to_zv_error(error));
        return;
    }
    pending_ = false;

    auto& store = owner_.get_cache_manager().store();
    auto* state = store.state();
    if (!valid(*state)) {
        auto* info = state->mutable_my_info();
        info->Clear();
        info->set_version(1);
        info->set_state(my_info_t::STANDALONE);
        store.write();
    }
    const auto& stored = state->my_info();

    zv::QEAgentAppInfo report;
    switch (stored.state()) {
    case my_info_t::CONNECTING: report.set_connecting_with_server(stored.server()); break;
    case my_info_t::PENDING: report.set_pending_on_server(stored.server()); break;
    case my_info_t::ACCEPTED: report.set_accepted_by_server(stored.server()); break;
    default: break;
    }
    for (const auto& r : log_)
        *report.add_log() = r;
    report.set_config_mode(owner_.get_config().is_default() ? zv::CONFIG_MODE_FALLBACK : zv::CONFIG_MODE_SPECIFIED);
    if (stored.state() == my_info_t::PENDING || stored.state() == my_info_t::ACCEPTED) {
        auto& connection = owner_.get_server_connection();
        auto* station = report.mutable_station();
        station->set_id(connection.get_station_id());
        for (const auto& id : connection.get_user_cert_ids())
            station->add_user_cert_id(id);
        for (const auto& id : connection.get_server_cert_ids())
            station->add_server_cert_id(id);
    }
    owner_.get_configd_tie().send_my_info_notification(report);
}
