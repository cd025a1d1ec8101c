#include "agent/core/owner_sysinfo.hpp"

#include "agent/conf/effective_settings.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"

boost::asio::io_context& owner_sysinfo_t::get_io_context() { return owner_.get_io_context(); }

std::string owner_sysinfo_t::cache_dir() { return owner_.get_config().settings().cache_dir(); }

void owner_sysinfo_t::server_t::send_sysinfo_start(const std::string& name)
{
    owner_.get_server_connection().send_sysinfo_start(name);
}

void owner_sysinfo_t::server_t::send_sysinfo_stop(const std::string& name)
{
    owner_.get_server_connection().send_sysinfo_stop(name);
}

void owner_sysinfo_t::server_t::send_sysinfo_ok(const std::string& name, const std::string& sha256)
{
    owner_.get_server_connection().send_sysinfo_ok(name, sha256);
}

void owner_sysinfo_t::server_t::send_sysinfo_fail(const std::string& name, const std::string& text)
{
    owner_.get_server_connection().send_sysinfo_fail(name, text);
}

void owner_sysinfo_t::server_t::send_sysinfo_progress(const std::string& name, int percent)
{
    owner_.get_server_connection().send_sysinfo_progress(name, percent);
}

void owner_sysinfo_t::server_t::connect_sysinfo_start_requested(std::function<void()> handler)
{
    owner_.get_server_connection().signal_sysinfo_start.connect(std::move(handler));
}

void owner_sysinfo_t::server_t::connect_sysinfo_stop_requested(std::function<void()> handler)
{
    owner_.get_server_connection().signal_sysinfo_stop.connect(std::move(handler));
}
