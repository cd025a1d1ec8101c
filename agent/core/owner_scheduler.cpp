#include "agent/core/owner_scheduler.hpp"

#include "agent/base/utils.hpp"
#include "agent/cache/manager.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scheduler/scan_params.hpp"
#include "agent/scheduler/scheduler_record.hpp"

#include <utility>

boost::asio::io_context& owner_scheduler_t::get_io_context() { return owner_.get_io_context(); }

qeskan_params_t owner_scheduler_t::convert_scan_settings(const std::string& settings)
{
    return qeskan_params_of(settings);
}

int owner_scheduler_t::async_system(boost::asio::io_context& io, exit_handler_t handler, const std::string& command)
{
    return qe::utils::async_system(io, std::move(handler), command);
}

void owner_scheduler_t::queue_t::add_jobx_cmd(const job_executed_report_t& report)
{
    owner_.get_msg_queue().add_jobx_cmd(report);
}

scan_task_handle_t owner_scheduler_t::scanner_t::scan(const qeskan_params_t& params, scan_done_t on_done)
{
    return owner_.get_scanner().scan(scan_request_of(params), std::move(on_done));
}

void owner_scheduler_t::scanner_t::cancel_scantask(scan_task_handle_t task)
{
    owner_.get_scanner().cancel_scantask(task);
}

std::optional<scheduler_record_t> owner_scheduler_t::cache_t::scheduler()
{
    return scheduler_record_of(*owner_.get_cache_manager().store().state());
}

void owner_scheduler_t::cache_t::write_scheduler(const scheduler_record_t* record)
{
    auto& store = owner_.get_cache_manager().store();
    set_scheduler_record(*store.state(), record);
    store.write();
}

bool owner_scheduler_t::cache_t::deprecated_exists(const std::string& name)
{
    return owner_.get_cache_manager().deprecated().exists(name);
}

void owner_scheduler_t::cache_t::deprecated_read(const std::string& name,
                                                 const std::function<void(const void* data, unsigned size)>& callback)
{
    owner_.get_cache_manager().deprecated().read(name, callback);
}

void owner_scheduler_t::cache_t::deprecated_remove(const std::string& name)
{
    owner_.get_cache_manager().deprecated().remove(name);
}
