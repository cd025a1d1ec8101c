#include "agent/scan/lumbra_connection.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/support/enum_lex.hpp"

#include <unistd.h>

namespace {

using server_t = lm::ServerMessage;
using client_t = lm::ClientMessage;

[[noreturn]] void bad_format() { throw cf_system_error_t(zv::make_error_code(zv::EC_BAD_MESSAGE_FORMAT), ""); }

[[noreturn]] void violation(const std::string& text)
{
    throw cf_exception_t(text, zv::make_error_code(zv::EC_PROTOCOL_VIOLATION));
}

// The service's error answer to one request.
std::exception_ptr service_error(const zv::Error& error)
{
    return std::make_exception_ptr(
        cf_exception_t(zv_error_text(error), boost::system::error_code(error.code(), zv::cf_proto_error_category())));
}

std::string tag_name(int tag)
{
    const auto* value = server_t::ServerMessageTag_descriptor()->FindValueByNumber(tag);
    return value ? value->name() : std::to_string(tag);
}

client_t tagged(client_t::ClientMessageTag tag)
{
    client_t message;
    message.set_tag(tag);
    return message;
}

}  // namespace

const std::string& lumbra_log_prefix()
{
    static const std::string prefix = "[" + zv::enum_lex(zv::APP_LUMBRA) + " connection] ";
    return prefix;
}

std::shared_ptr<qe_lumbra_connection_t> qe_lumbra_connection_t::create(cf_ipc_socket_t&& socket, delegate_t* delegate)
{
    auto shared_socket = std::make_shared<cf_ipc_socket_t>(std::move(socket));
    auto connection = std::make_shared<qe_lumbra_connection_t>(delegate);
    connection->attach(std::move(shared_socket));
    connection->async_read_header();
    auto subscription = tagged(client_t::SUBSCRIBE_TO_SCAN_INFO);
    auto* options = subscription.mutable_info_options();
    options->set_progress_interval_ms(lumbra_progress_interval_ms);
    options->set_report_clean(true);
    options->set_report_errors(true);
    options->set_report_threats(true);
    connection->send_message(subscription);
    return connection;
}

qe_lumbra_connection_t::qe_lumbra_connection_t(delegate_t* delegate) : delegate_(delegate)
{
    set_log_prefix(lumbra_log_prefix());
}

qe_lumbra_connection_t::~qe_lumbra_connection_t() = default;

std::shared_ptr<cf_ipc_link_t> qe_lumbra_connection_t::shared_self() { return shared_from_this(); }

void qe_lumbra_connection_t::send_message(const client_t& message)
{
    if (debug_ipc)
        cf_log(cf_log_t::Debug, lumbra_log_prefix(), [&] { return "sending " + ipc_debug_text(message); });
    async_send_message(message);
}

qe_lumbra_connection_t::task_handle_t qe_lumbra_connection_t::start_scan(lm::ScanRequest request,
                                                                         progress_callback_t on_progress,
                                                                         report_callback_t on_report,
                                                                         done_callback_t on_done)
{
    const unsigned serial = ++serial_;
    auto [entry, inserted] = pending_.try_emplace(serial);
    if (!inserted) {
        // The counter came round onto a task still waiting: keep that one.
        entry->second.handle = std::make_shared<task_ref_t>(*entry->second.handle);
        return entry->second.handle;
    }
    auto& task = entry->second;
    task.request = std::move(request);
    task.on_progress = std::move(on_progress);
    task.on_report = std::move(on_report);
    task.on_done = std::move(on_done);
    task.handle = std::make_shared<task_ref_t>();
    task.handle->key = serial;
    auto message = tagged(client_t::START_SCAN_REQUEST);
    message.set_serial(serial);
    *message.mutable_scan_request() = task.request;
    auto handle = task.handle;
    send_message(message);
    return handle;
}

void qe_lumbra_connection_t::interrupt_scan(const task_handle_t& handle)
{
    if (!handle || handle->state == task_ref_t::ended)
        return;
    auto& table = handle->state == task_ref_t::pending ? pending_ : tasks_;
    auto found = table.find(handle->key);
    if (found == table.end() || found->second.handle != handle)
        return;
    auto& task = found->second;
    const bool send = task.started && !task.interrupt_requested;
    task.interrupt_requested = true;
    if (send)
        send_interrupt_request(handle->key);
}

void qe_lumbra_connection_t::send_interrupt_request(std::uint32_t task_id)
{
    auto message = tagged(client_t::INTERRUPT_SCAN_REQUEST);
    message.set_task_id(task_id);
    send_message(message);
}

void qe_lumbra_connection_t::subscribe_to_threats(threats_callback_t callback)
{
    threats_callback_ = std::move(callback);
    send_message(tagged(client_t::SUBSCRIBE_TO_THREATS));
}

void qe_lumbra_connection_t::request_threat_op(std::int64_t threat_id, zv::ThreatOp op, threat_op_callback_t callback)
{
    const unsigned serial = ++serial_;
    threat_ops_[serial] = std::move(callback);
    auto message = tagged(client_t::THREAT_OP_REQUEST);
    message.set_serial(serial);
    message.set_threat_id(threat_id);
    message.set_op(op);
    message.set_origin(zv::APP_QESKAN);
    message.set_pid(static_cast<std::uint32_t>(::getpid()));
    send_message(message);
}

void qe_lumbra_connection_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    const auto self = shared_from_this();
    if (failed_)
        return;
    if (received_.ParseFromZeroCopyStream(&input))
        handle(received_);
    else
        fail(std::make_exception_ptr(cf_system_error_t(zv::make_error_code(zv::EC_BAD_MESSAGE_FORMAT), "")));
    if (static_cast<std::uint64_t>(input.ByteCount()) > usual_buffer_capacity)
        received_ = server_t();
}

void qe_lumbra_connection_t::handle(const server_t& message)
{
    if (debug_ipc)
        cf_log(cf_log_t::Debug, lumbra_log_prefix(), [&] { return "received " + ipc_debug_text(message); });
    try {
        dispatch(message);
    } catch (const std::runtime_error& e) {
        cf_log(cf_log_t::Error, lumbra_log_prefix(),
               [&] { return "Cannot process message " + tag_name(message.tag()) + ": " + current_exception_text(e); });
        const auto code = exception_to_error_code(e);
        fail(std::make_exception_ptr(cf_system_error_t(code, "")));
    }
}

void qe_lumbra_connection_t::on_error(const boost::system::error_code& error)
{
    const auto self = shared_from_this();
    fail(std::make_exception_ptr(cf_system_error_t(error, "")));
}

void qe_lumbra_connection_t::fail(std::exception_ptr error)
{
    const auto self = shared_from_this();
    if (failed_)
        return;
    failed_ = true;
    if (socket())
        close();
    delegate_->on_lumbra_connection_error(std::move(error));
}

void qe_lumbra_connection_t::dispatch(const server_t& message)
{
    switch (message.tag()) {
    case server_t::START_SCAN_RESPONSE:
        on_start_scan_response(message);
        break;
    case server_t::INTERRUPT_SCAN_RESPONSE:
        on_interrupt_scan_response(message);
        break;
    case server_t::SCAN_INFO_NOTIFICATION:
        on_scan_info_notification(message);
        break;
    case server_t::THREATS_SUBSCRIBED:
        on_threats_subscribed(message);
        break;
    case server_t::THREATS_NOTIFICATION:
        if (!message.has_history_id())
            bad_format();
        delegate_->on_threats_notification(message.history_id());
        break;
    case server_t::THREATS_OP_RESPONSE:
        on_threats_op_response(message);
        break;
    default:
        cf_log(cf_log_t::Warning, lumbra_log_prefix(),
               [&] { return "Ignoring unexpected message: " + tag_name(message.tag()); });
        break;
    }
}

void qe_lumbra_connection_t::on_start_scan_response(const server_t& message)
{
    if (!message.has_serial() || (!message.has_error() && !message.has_task_id()))
        bad_format();
    auto found = pending_.find(message.serial());
    if (found == pending_.end())
        violation("invalid serial number: " + std::to_string(message.serial()));
    task_t task = std::move(found->second);
    pending_.erase(found);
    if (message.has_error()) {
        task.handle->state = task_ref_t::ended;
        if (task.on_done)
            task.on_done(service_error(message.error()));
        return;
    }
    const unsigned task_id = message.task_id();
    if (task.interrupt_requested)
        send_interrupt_request(task_id);
    task.started = true;
    auto handle = task.handle;
    if (!tasks_.try_emplace(task_id, std::move(task)).second) {
        handle->state = task_ref_t::ended;
        violation("task ID " + std::to_string(task_id) + " is already in use");
    }
    handle->state = task_ref_t::started;
    handle->key = task_id;
}

void qe_lumbra_connection_t::on_interrupt_scan_response(const server_t& message)
{
    if (!message.has_task_id())
        bad_format();
    const unsigned task_id = message.task_id();
    auto found = tasks_.find(task_id);
    if (found == tasks_.end())
        return;
    if (!found->second.interrupt_requested)
        violation("interruption of task " + std::to_string(task_id) + " has not been requested");
    if (message.has_error()) {
        cf_log(cf_log_t::Debug, lumbra_log_prefix(), [&] {
            return "Cannot interrupt scan task " + std::to_string(task_id) + ": " + zv_error_text(message.error());
        });
        return;
    }
    cf_log(cf_log_t::Debug, [&] { return "Scan task " + std::to_string(task_id) + " interrupted"; });
    task_t task = std::move(found->second);
    tasks_.erase(found);
    task.handle->state = task_ref_t::ended;
    if (task.on_done)
        task.on_done(nullptr);
}

void qe_lumbra_connection_t::on_scan_info_notification(const server_t& message)
{
    if (message.info_size() == 0)
        bad_format();
    for (const auto& info : message.info()) {
        // A callback may have closed the link (the client resets it from inside one).
        if (failed_ || (socket() && !is_open()))
            return;
        on_scan_info_entry(info);
    }
}

template <typename Callback, typename Value>
bool qe_lumbra_connection_t::call_task(unsigned task_id, Callback task_t::*slot, const Value& value)
{
    auto found = tasks_.find(task_id);
    if (found == tasks_.end() || failed_ || !(found->second.*slot))
        return false;
    // The handle held keeps its address from serving another task meanwhile.
    const task_handle_t handle = found->second.handle;
    Callback callback = std::move(found->second.*slot);
    callback(value);
    found = tasks_.find(task_id);
    if (found != tasks_.end() && found->second.handle == handle && !(found->second.*slot))
        found->second.*slot = std::move(callback);
    return true;
}

void qe_lumbra_connection_t::on_scan_info_entry(const lm::ScanInfo& info)
{
    delegate_->on_scan_info(info);
    const unsigned task_id = info.task_id();
    // Looked up again for every callback: each may start or end other work.
    if (info.has_progress())
        call_task(task_id, &task_t::on_progress, info.progress());
    for (const auto& report : info.report())
        if (!call_task(task_id, &task_t::on_report, report))
            break;
    if (info.has_result()) {
        auto found = tasks_.find(task_id);
        if (found == tasks_.end() || failed_)
            return;
        auto on_done = std::move(found->second.on_done);
        found->second.handle->state = task_ref_t::ended;
        tasks_.erase(found);
        const auto status = info.result().final_status();
        if (on_done)
            on_done(status == zv::EC_OK ? nullptr
                                        : std::make_exception_ptr(cf_system_error_t(zv::make_error_code(status), "")));
    }
}

void qe_lumbra_connection_t::on_threats_subscribed(const server_t& message)
{
    if (!message.has_dbpath() || !message.has_history_id())
        bad_format();
    if (!threats_callback_)
        violation("Threats subscription has not been requested");
    auto callback = std::move(threats_callback_);
    threats_callback_ = nullptr;
    callback(message.dbpath(), message.history_id());
}

void qe_lumbra_connection_t::on_threats_op_response(const server_t& message)
{
    if (!message.has_serial())
        bad_format();
    auto found = threat_ops_.find(message.serial());
    if (found == threat_ops_.end())
        violation("No threat operations with serial " + std::to_string(message.serial()) + " have been requested");
    auto callback = std::move(found->second);
    threat_ops_.erase(found);
    if (!callback)
        return;
    if (message.has_error())
        callback(service_error(message.error()), static_cast<zv::ThreatOp>(0));
    else if (message.has_op())
        callback(nullptr, message.op());
    else
        bad_format();
}
