#include "agent/core/owner_scheduler.hpp"

#include "agent/base/utils.hpp"
#include "agent/cache/manager.hpp"
#include "agent/conf/scan_request.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/scan/scanner.hpp"
#include "frame/app/error_mapping.hpp"
#include "qe/proto/cache.pb.h"

#include <stdexcept>
#include <utility>

qeskan_params_t convert_scan_settings_for_scheduler(const std::string& settings)
{
    qe_scan_request_t converted;
    try {
        converted = qe_convert_scan_request_from_qe(settings);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        // A malformed number or a missing PATH is a refusal of the settings.
        throw std::runtime_error(current_exception_text(e));
    }
    qeskan_params_t params;
    params.request = std::move(converted.request);
    params.actions = std::move(converted.actions);
    params.exclusive = converted.interactive;
    return params;
}

boost::asio::io_context& owner_scheduler_t::get_io_context() { return owner_.get_io_context(); }

qeskan_params_t owner_scheduler_t::convert_scan_settings(const std::string& settings)
{
    return convert_scan_settings_for_scheduler(settings);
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
    qe_scan_request_t request;
    request.request = params.request;
    request.actions = params.actions;
    // The conversion reports everything exactly for interactive scans.
    request.interactive = params.exclusive;
    request.report_clean = request.report_errors = request.report_threats = params.exclusive;
    return owner_.get_scanner().scan(request, std::move(on_done));
}

void owner_scheduler_t::scanner_t::cancel_scantask(scan_task_handle_t task)
{
    owner_.get_scanner().cancel_scantask(task);
}

std::optional<scheduler_record_t> owner_scheduler_t::cache_t::scheduler()
{
    const auto* state = owner_.get_cache_manager().store().state();
    if (!state->has_scheduler())
        return std::nullopt;
    const auto& field = state->scheduler();
    scheduler_record_t record;
    if (field.has_version())
        record.version = field.version();
    if (field.has_start())
        record.start = field.start();
    if (field.has_periodic())
        record.periodic = field.periodic();
    if (field.has_once_executed())
        record.once_executed = field.once_executed();
    if (field.has_relative())
        record.relative = field.relative();
    return record;
}

void owner_scheduler_t::cache_t::write_scheduler(const scheduler_record_t* record)
{
    auto& store = owner_.get_cache_manager().store();
    auto* state = store.state();
    if (!record) {
        state->clear_scheduler();
    } else {
        auto& field = *state->mutable_scheduler();
        field.Clear();
        field.set_version(record->version.value_or(1));
        if (record->start)
            field.set_start(*record->start);
        if (record->periodic)
            field.set_periodic(*record->periodic);
        if (record->once_executed)
            field.set_once_executed(*record->once_executed);
        if (record->relative)
            field.set_relative(*record->relative);
    }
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
