#include "agent/core/owner_cache.hpp"

#include "agent/conf/effective_settings.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"

boost::asio::io_context& owner_cache_t::get_io_context() { return owner_.get_io_context(); }

const zv::QEAgentConfig& owner_cache_t::settings() { return owner_.get_config().settings(); }

void owner_cache_t::server_t::send_get_config(unsigned component)
{
    owner_.get_server_connection().send_get_config(component);
}

void owner_cache_t::server_t::send_sign_certificate(const runtime::security::gost_cert_req_t& request)
{
    owner_.get_server_connection().send_sign_certificate(request);
}

void owner_cache_t::daemon_t::send_reload_request() { owner_.get_configd_tie().send_reload_request(zv::APP_TALVID); }
