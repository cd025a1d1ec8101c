#include "agent/core/owner_core.hpp"

#include "agent/core/client_acceptor.hpp"
#include "agent/core/logon_watcher.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"

boost::asio::io_context& owner_core_t::discovery_t::get_io_context() { return owner_.get_io_context(); }

std::string owner_core_t::discovery_t::get_discovery() { return owner_.get_enterprise_config().get_discovery(); }

bool owner_core_t::discovery_t::discovery_enabled() { return owner_.get_config().settings().discovery(); }

std::string owner_core_t::discovery_t::get_newbie_id() { return owner_.get_server_connection().get_newbie_id(); }

boost::asio::io_context& owner_core_t::logon_watcher_t::get_io_context() { return owner_.get_io_context(); }

void owner_core_t::logon_watcher_t::send_user_logon(const std::string& user, std::int32_t pid,
                                                    runtime::timestamp_t time, std::uint32_t kind,
                                                    const std::string& host, bool logged_in)
{
    owner_.get_server_connection().send_user_logon(user, static_cast<std::uint32_t>(pid), time, kind, host, logged_in);
}

qe_server_messages_store_t::settings_t owner_core_t::server_messages_settings()
{
    auto& owner = owner_;
    return {[&owner] { return owner.get_config().settings().var_lib_dir(); },
            [&owner] { return owner.get_config().settings().srv_msg_autoremove(); },
            [&owner] { return owner.get_enterprise_config().get_show_srv_messages(); }};
}

std::shared_ptr<qe_client_acceptor_t> owner_core_t::make_client_acceptor()
{
    auto& owner = owner_;
    return std::make_shared<qe_client_acceptor_t>(
        owner.get_io_context(), [&owner]() -> qe_server_messages_store_t& { return owner.get_server_messages_store(); },
        [&owner] { return owner.get_config().settings().client_socket_path(); }, qe_client_admin_group());
}

// The connector is released before the watcher: its signals never call a
// watcher that is gone.
void owner_core_t::connect_signals()
{
    auto& owner = owner_;
    auto& connector = owner.get_server_connection();
    connector.signal_connected.connect([&owner] { owner.get_logon_watcher().on_connected(); });
    connector.signal_disconnected.connect([&owner] { owner.get_logon_watcher().on_disconnected(); });
}
