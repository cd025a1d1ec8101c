#include "agent/core/owner_scan.hpp"

#include "agent/cache/manager.hpp"
#include "agent/conf/scan_request.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/scan/scanner.hpp"
#include "frame/app/error_mapping.hpp"
#include "qe/proto/cache.pb.h"

#include <stdexcept>

namespace qe::scan {

void configd_scan_link_t::send_get_lumbra_request(lumbra_callback_t callback)
{
    owner_.get_configd_tie().send_get_lumbra_request(std::move(callback));
}

void configd_scan_link_t::send_qeskan_notification() { owner_.get_configd_tie().send_qeskan_notification(); }

void configd_scan_link_t::send_qeskan_result(const boost::system::error_code& error)
{
    owner_.get_configd_tie().send_qeskan_result(error);
}

}  // namespace qe::scan

boost::asio::io_context& owner_scan_t::get_io_context() { return owner_.get_io_context(); }

bool owner_scan_t::debug_ipc() { return owner_.get_config().settings().debug_ipc(); }

qe::scan::qe_lumbra_t& owner_scan_t::get_lumbra() { return owner_.get_lumbra(); }

void owner_scan_t::server_t::send_iscan_state(const std::string& state, const std::string& id,
                                              const std::string& message)
{
    owner_.get_server_connection().send_iscan_state(state, id, message);
}

void owner_scan_t::server_t::send_iscan_stat(const std::string& id, const std::string& statistics)
{
    owner_.get_server_connection().send_iscan_stat(id, statistics);
}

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

void owner_scheduler_t::add_jobx_cmd(bool success, const std::string& name, const std::string& id,
                                     const std::string& text)
{
    owner_.get_msg_queue().add_jobx_cmd(success, name, id, text);
}

scan_task_handle_t owner_scheduler_t::scan(const qeskan_params_t& params, scan_done_t on_done)
{
    qe_scan_request_t request;
    request.request = params.request;
    request.actions = params.actions;
    // The conversion reports everything exactly for interactive scans.
    request.interactive = params.exclusive;
    request.report_clean = request.report_errors = request.report_threats = params.exclusive;
    return owner_.get_scanner().scan(request, std::move(on_done));
}

void owner_scheduler_t::cancel_scantask(scan_task_handle_t task) { owner_.get_scanner().cancel_scantask(task); }

std::optional<scheduler_record_t> owner_scheduler_t::scheduler()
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

void owner_scheduler_t::write_scheduler(const scheduler_record_t* record)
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

bool owner_scheduler_t::deprecated_exists(const std::string& name)
{
    return owner_.get_cache_manager().deprecated().exists(name);
}

void owner_scheduler_t::deprecated_read(const std::string& name,
                                        const std::function<void(const void* data, unsigned size)>& callback)
{
    owner_.get_cache_manager().deprecated().read(name, callback);
}

void owner_scheduler_t::deprecated_remove(const std::string& name)
{
    owner_.get_cache_manager().deprecated().remove(name);
}
