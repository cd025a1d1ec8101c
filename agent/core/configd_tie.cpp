#include "agent/core/configd_tie.hpp"

#include "agent/core/qe_inventory.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/support/enum_lex.hpp"

#include <unistd.h>

namespace {

using in_t = zv::Configd2QEAgentMessage;
using out_t = zv::QEAgent2ConfigdMessage;

[[noreturn]] void raise(zv::ErrorCode code, const char* context)
{
    throw_system_error(zv::make_error_code(code), context);
}

// The callback waiting in `slot`, which is left empty; when none waits the
// answer is logged as unpaired and an empty callback returned.
template <class Callback>
Callback take_pending(Callback& slot, const char* request)
{
    Callback callback = std::move(slot);
    slot = nullptr;
    if (!callback)
        cf_log(cf_log_t::Warning, "[ConfigD link] ",
               [&] { return std::string("Cannot find corresponding ") + request + " request"; });
    return callback;
}

out_t outgoing(out_t::MessageTag tag)
{
    out_t message;
    message.set_tag(tag);
    return message;
}

}  // namespace

std::shared_ptr<qe_configd_tie_t> qe_configd_tie_t::create(qe_inventory_t& owner)
{
    return std::make_shared<qe_configd_tie_t>(owner);
}

qe_configd_tie_t::qe_configd_tie_t(qe_inventory_t& owner) : owner_(owner) { set_log_prefix("[ConfigD link] "); }

void qe_configd_tie_t::assign(int descriptor)
{
    auto socket = std::make_shared<cf_ipc_socket_t>(owner_.get_io_context());
    boost::system::error_code error;
    socket->assign(boost::asio::local::stream_protocol(), descriptor, error);
    if (error)
        throw_system_error(error, "assign");
    attach(std::move(socket));
    async_read_header();
}

void qe_configd_tie_t::close()
{
    if (!is_open())
        return;
    boost::system::error_code error;
    socket()->close(error);
    cf_ipc_link_t::close();
    if (error)
        throw_system_error(error, "close");
}

void qe_configd_tie_t::configure(bool) { debug_ipc_ = owner_.get_config().settings().debug_ipc(); }

std::shared_ptr<cf_ipc_link_t> qe_configd_tie_t::shared_self() { return shared_from_this(); }

bool qe_configd_tie_t::debugging() const { return debug_ipc_ && cf_log_enabled(cf_log_t::Debug); }

void qe_configd_tie_t::send_message(const out_t& message)
{
    if (is_open()) {
        if (debugging())
            cf_log(cf_log_t::Debug, "[ConfigD link] ",
                   [&] { return "Message will be sent: [" + ipc_debug_text(message) + "]"; });
        async_send_message(message);
    } else if (debugging()) {
        cf_log(cf_log_t::Debug, "[ConfigD link] ", "Will not deliver message because IPC is closed.");
    }
}

void qe_configd_tie_t::send_get_config_request()
{
    send_message(outgoing(out_t::GET_CONFIG_REQUEST));
    if (config_revision_ == 0)
        cf_log(cf_log_t::Debug, "[ConfigD link] ", "First GET_CONFIG_REQUEST sent");
}

void qe_configd_tie_t::send_get_lumbra_request(lumbra_callback_t callback)
{
    auto message = outgoing(out_t::GET_LUMBRA_REQUEST);
    message.set_uid(::getuid());
    async_send_message(message);
    lumbra_callback_ = std::move(callback);
}

void qe_configd_tie_t::send_my_info_notification(const zv::QEAgentAppInfo& info)
{
    auto message = outgoing(out_t::MY_INFO_NOTIFICATION);
    *message.mutable_info() = info;
    message.set_config_revision(config_revision_);
    send_message(message);
}

void qe_configd_tie_t::send_qeskan_notification() { send_message(outgoing(out_t::QESKAN_NOTIFICATION)); }

void qe_configd_tie_t::send_qeskan_result(const boost::system::error_code& error)
{
    auto message = outgoing(out_t::QESKAN_NOTIFICATION);
    message.mutable_error()->set_code(error_code_to_zv_error(error));
    send_message(message);
}

void qe_configd_tie_t::send_reload_request(zv::Application app)
{
    auto message = outgoing(out_t::RELOAD_REQUEST);
    message.set_app(app);
    send_message(message);
}

void qe_configd_tie_t::send_connect_response(const zv::Error& error)
{
    auto message = outgoing(out_t::CONNECT_TO_QE_RESPONSE);
    if (error.code() != zv::EC_OK)
        *message.mutable_error() = error;
    send_message(message);
}

void qe_configd_tie_t::send_disconnect_response() { send_message(outgoing(out_t::DISCONNECT_FROM_QE_RESPONSE)); }

void qe_configd_tie_t::send_put_config_response() { send_message(outgoing(out_t::PUT_QE_CONFIG_RESPONSE)); }

void qe_configd_tie_t::send_qe_config_notification(const zv::LexMap& lexmap)
{
    auto message = outgoing(out_t::QE_CONFIG_NOTIFICATION);
    *message.mutable_lexmap() = lexmap;
    send_message(message);
}

void qe_configd_tie_t::send_qe_rights_notification(const zv::Rights& rights)
{
    auto message = outgoing(out_t::QE_RIGHTS_NOTIFICATION);
    *message.mutable_rights() = rights;
    send_message(message);
}

void qe_configd_tie_t::send_update_progress(const zv::UpdateDownloadProgress& progress)
{
    auto message = outgoing(out_t::UPDATE_PROGRESS_NOTIFICATION);
    *message.mutable_progress() = progress;
    send_message(message);
}

void qe_configd_tie_t::send_install_updates_request(const zv::InstallRequest& request, install_callback_t callback)
{
    install_callback_ = std::move(callback);
    auto message = outgoing(out_t::INSTALL_UPDATES_REQUEST);
    *message.mutable_install() = request;
    send_message(message);
}

void qe_configd_tie_t::send_parse_ini_request(const std::string& ini, ini_callback_t callback)
{
    auto message = outgoing(out_t::PARSE_INI_REQUEST);
    message.set_ini(ini);
    send_message(message);
    ini_callbacks_.push_back(std::move(callback));
}

void qe_configd_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        in_t message;
        if (!message.ParseFromZeroCopyStream(&input))
            raise(zv::EC_BAD_MESSAGE_FORMAT, "Configd2QEAgentMessage");
        if (debugging())
            cf_log(cf_log_t::Debug, "[ConfigD link] ",
                   [&] { return "Message received: [" + ipc_debug_text(message) + "]"; });
        if (config_revision_ != 0) {
            process_message(message);
        } else if (message.tag() == in_t::GET_CONFIG_RESPONSE) {
            cf_log(cf_log_t::Debug, "[ConfigD link] ", "First GET_CONFIG_RESPONSE received");
            process_message(message);
            while (!held_.empty()) {
                process_message(held_.front());
                held_.pop_front();
            }
        } else {
            held_.push_back(std::move(message));
        }
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, "[ConfigD link] ", [&] { return current_exception_text(e); });
        owner_.stop(zv::EC_MONITOR_IPC_ERROR);
    }
}

void qe_configd_tie_t::on_error(const boost::system::error_code& error)
{
    cf_log(cf_log_t::Error, "[ConfigD link] ", [&] { return "Communication error: " + error.message(); });
    cf_ipc_link_t::close();
    owner_.stop(zv::EC_MONITOR_IPC_ERROR);
}

void qe_configd_tie_t::process_message(const in_t& message)
{
    if (debugging())
        cf_log(cf_log_t::Debug, "[ConfigD link] ", [&] { return "Processing of " + zv::enum_lex(message.tag()); });
    switch (message.tag()) {
    case in_t::GET_CONFIG_RESPONSE: on_get_config_response(message); break;
    case in_t::GET_LUMBRA_RESPONSE: {
        auto callback = take_pending(lumbra_callback_, "scanning service");
        if (!callback)
            break;
        if (message.has_error())
            callback(zv::make_error_code(message.error().code()), std::string());
        else
            callback(boost::system::error_code(), message.socket_path());
        break;
    }
    case in_t::CONNECT_TO_QE_REQUEST: owner_.get_server_connection().on_connect_request(message.qe_data()); break;
    case in_t::DISCONNECT_FROM_QE_REQUEST: owner_.get_server_connection().disconnect(); break;
    case in_t::PUT_QE_CONFIG_REQUEST:
        signal_component_config(message.lexmap());
        send_put_config_response();
        break;
    case in_t::UPDATE_NOTIFICATION: signal_update_permission(message.update_info()); break;
    case in_t::APPINFO_NOTIFICATION: signal_appinfo(message.appinfo()); break;
    case in_t::STAT_NOTIFICATION: signal_appstat(message.stat()); break;
    case in_t::INCIDENTS_NOTIFICATION: signal_incidents(message.incident()); break;
    case in_t::THREATS_NOTIFICATION: on_threats(message); break;
    case in_t::INSTALL_UPDATES_RESPONSE: {
        if (auto callback = take_pending(install_callback_, "update"))
            callback(zv::make_error_code(message.has_error() ? message.error().code() : zv::EC_OK));
        break;
    }
    case in_t::PARSE_INI_RESPONSE: {
        if (ini_callbacks_.empty()) {
            cf_log(cf_log_t::Warning, "[ConfigD link] ", "Cannot find corresponding PARSE_INI request");
            break;
        }
        auto callback = std::move(ini_callbacks_.front());
        ini_callbacks_.pop_front();
        if (message.has_error()) {
            callback(message.error(), zv::LexMap());
        } else {
            zv::Error ok;
            ok.set_code(zv::EC_OK);
            callback(ok, message.lexmap());
        }
        break;
    }
    default: raise(zv::EC_UNEXPECTED_MESSAGE, zv::enum_lex(message.tag()).c_str());
    }
}

void qe_configd_tie_t::on_get_config_response(const in_t& message)
{
    if (!message.has_config() || !message.has_config_revision() || message.config_revision() == 0)
        raise(zv::EC_PROTOCOL_VIOLATION, "GET_CONFIG_RESPONSE");
    if (message.config_revision() == config_revision_)
        return;
    owner_.reconfigure(message.config());
    config_revision_ = message.config_revision();
    owner_.get_my_info().schedule_report();
}

void qe_configd_tie_t::on_threats(const in_t& message)
{
    for (const auto& threat : message.threat()) {
        auto converted = zv::threat_from_file_threat(threat);
        if (converted.warning)
            cf_log(cf_log_t::Warning, "[ConfigD link] ", [&] { return *converted.warning; });
        signal_threat(converted.threat);
    }
}
