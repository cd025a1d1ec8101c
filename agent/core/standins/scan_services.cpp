#include "agent/core/standins/scan_services.hpp"

#include <boost/asio/error.hpp>

#include "agent/core/qe_inventory.hpp"
#include "agent/core/standins/conf_services.hpp"

std::shared_ptr<qe_lumbra_t> qe_lumbra_t::create(qe_inventory_t& owner) { return std::make_shared<qe_lumbra_t>(owner); }

void qe_lumbra_t::reconfigure(bool) { debug_ipc_ = owner_.get_config().settings().debug_ipc(); }

std::shared_ptr<qe_scanner_t> qe_scanner_t::create(qe_inventory_t& owner) { return std::make_shared<qe_scanner_t>(owner); }

std::shared_ptr<qe_scan_task_t> qe_scanner_t::scan(const std::string& request,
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
