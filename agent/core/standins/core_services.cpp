#include "agent/core/standins/core_services.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/standins/conf_services.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

qe_my_info_t::qe_my_info_t(qe_inventory_t& owner) : owner_(owner), timer_(owner.get_io_context()) {}

void qe_my_info_t::schedule_report()
{
    if (pending_)
        return;
    pending_ = true;
    timer_.expires_after(report_delay);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock())
            self->on_report_timer(error);
    });
}

void qe_my_info_t::on_report_timer(const boost::system::error_code& error)
{
    pending_ = false;
    if (error)
        return;
    zv::QEAgentAppInfo info;
    info.set_config_mode(owner_.get_config().is_default() ? zv::CONFIG_MODE_FALLBACK : zv::CONFIG_MODE_SPECIFIED);
    owner_.get_configd_tie().send_my_info_notification(info);
}

std::shared_ptr<qe_server_connection_t> qe_server_connection_t::create(qe_inventory_t& owner)
{
    return std::make_shared<qe_server_connection_t>(owner);
}

void qe_server_connection_t::configure(bool first)
{
    if (!first || first_passes_ != 0)
        return;
    ++first_passes_;
    owner_.get_my_info().schedule_report();
}

void qe_server_connection_t::on_connect_request(const zv::QEConnection&)
{
    zv::Error error;
    error.set_code(zv::EC_NOT_IMPLEMENTED);
    error.set_what("no server connection in this build");
    owner_.get_configd_tie().send_connect_response(error);
}

void qe_server_connection_t::disconnect() { owner_.get_configd_tie().send_disconnect_response(); }

void qe_server_connection_t::shutdown(std::function<void()> completion)
{
    shutting_down_ = true;
    boost::asio::post(owner_.get_io_context(), std::move(completion));
}

boost::shared_ptr<msg_queue_t> msg_queue_t::create(qe_inventory_t& owner) { return boost::make_shared<msg_queue_t>(owner); }

std::shared_ptr<qe_discovery_t> qe_discovery_t::create(qe_inventory_t& owner)
{
    return std::make_shared<qe_discovery_t>(owner);
}

qe_logon_watcher_t::qe_logon_watcher_t(qe_inventory_t& owner, std::chrono::microseconds period)
    : timer_(owner.get_io_context()), period_(period)
{
    arm();
}

qe_logon_watcher_t::~qe_logon_watcher_t() { *alive_ = false; }

void qe_logon_watcher_t::arm()
{
    timer_.expires_after(period_);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& error) {
        if (*alive && !error)
            arm();
    });
}

void qe_logon_watcher_t::stop()
{
    timer_.cancel();
}
