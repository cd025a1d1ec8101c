#pragma once
// What the cache manager and the certificate manager use of the rest of the
// agent, with the owner's member names: the effective settings and the
// io_context of the service owner, the connector's GETCONFIG and SIGNCERT,
// the configuration daemon link's reload request. The service owner
// implements them (owner_cache_t, agent/core/owner_cache.hpp) and hands
// owner_link_t to both managers; tests give fakes.
//
// Every call happens on the io thread.

#include <boost/asio/io_context.hpp>

#include "runtime/crypto/gost-cert.hpp"

namespace zv {
class QEAgentConfig;
}

namespace qe::cache {

// The management server's side.
class server_link_t {
public:
    // GETCONFIG for a component (145: the enterprise network section).
    virtual void send_get_config(unsigned component) = 0;
    // SIGNCERT with the station's request.
    virtual void send_sign_certificate(const runtime::security::gost_cert_req_t& request) = 0;

protected:
    ~server_link_t() = default;
};

// The configuration daemon's side.
class daemon_link_t {
public:
    // RELOAD_REQUEST for APP_TALVID.
    virtual void send_reload_request() = 0;

protected:
    ~daemon_link_t() = default;
};

// The service owner, as the cache manager and the certificate manager reach it.
class owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    // The effective settings, read each time they are needed: the cache
    // manager takes `var_lib_dir` at every pass.
    virtual const zv::QEAgentConfig& settings() = 0;
    virtual server_link_t& get_server_connection() = 0;
    virtual daemon_link_t& get_configd_tie() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::cache
