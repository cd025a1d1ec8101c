#include "agent/core/standins/core_services.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>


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
