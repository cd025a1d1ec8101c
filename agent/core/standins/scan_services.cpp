#include "agent/core/standins/scan_services.hpp"

#include <boost/asio/error.hpp>

#include "agent/core/configd_tie.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/core/utils.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/conf/effective_settings.hpp"

namespace qe::stat {

void manager_t::reconfigure(bool) {}

// Each threat goes to the server as one VIRUS report through the command
// queue, named by its detection time; which items the real manager fills is
// its own affair. A component without a server code reports nothing.
void manager_t::connect_signals()
{
    owner_.get_configd_tie().signal_threat.connect([this](const qe_threat_t& threat) {
        ++threats_;
        const zv::Application origin = threat.history.empty() ? zv::APP_CONFIGD : threat.history.back().origin;
        unsigned code = 0;
        if (!owner_.get_server_connection().get_server_traits().base_code(origin, code))
            return;
        owner_.get_msg_queue().add_virus_cmd(std::to_string(threat.moment), code, 0, 0, threat.owner_user.value_or(""),
                                             threat.remote_user.value_or(""), "", "", "", "");
    });
}

}  // namespace qe::stat

namespace qe::sysinfo {

void collector_t::reconfigure(bool) {}
void collector_t::connect_signals() {}

}  // namespace qe::sysinfo

std::shared_ptr<qe_lumbra_t> qe_lumbra_t::create(qe_inventory_t& owner) { return std::make_shared<qe_lumbra_t>(owner); }

void qe_lumbra_t::reconfigure(bool) { debug_ipc_ = owner_.get_config().settings().debug_ipc(); }

std::shared_ptr<qe_scanner_t> qe_scanner_t::create(qe_inventory_t& owner) { return std::make_shared<qe_scanner_t>(owner); }

std::shared_ptr<qe_scan_task_t> qe_scanner_t::scan(const qe_scan_request_t& request,
                                                   std::function<void(const boost::system::error_code&)> done)
{
    auto task = std::make_shared<qe_scan_task_t>();
    task->request = request;
    task->done = std::move(done);
    scans_.push_back(task);
    return task;
}

void qe_scanner_t::cancel_scantask(const std::shared_ptr<qe_scan_task_t>& task)
{
    if (!task || task->cancelled)
        return;
    task->cancelled = true;
    if (auto done = std::move(task->done))
        done(boost::asio::error::operation_aborted);
}
