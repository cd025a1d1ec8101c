#pragma once
// The station's GOST key and certificates on disk: the CA file written from
// the certificates of the server's network section, the server-format key
// "zrvcsd.pri" and its PEM form, the signing request sent to the server, the
// check every 12 hours whether the certificate is about to expire, and the
// removal of the mesh files when the station leaves its server.
//
// A member of the service owner; io thread only. Key files are created
// O_EXCL|O_NOFOLLOW with mode 0600 and never left half-written; a certificate
// from the server is installed only for the station's own key and a chain to
// the CA file.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/cache/cache_links.hpp"
#include "network/timers/steady.hpp"
#include "runtime/crypto/gost-cert.hpp"

class qe_cert_manager_t {
public:
    using chain_t = std::vector<std::shared_ptr<runtime::security::gost_certificate_t>>;

    // Arms the check when the settings already say `mesh_server`.
    explicit qe_cert_manager_t(qe::cache::owner_link_t& owner);
    ~qe_cert_manager_t();
    qe_cert_manager_t(const qe_cert_manager_t&) = delete;
    qe_cert_manager_t& operator=(const qe_cert_manager_t&) = delete;

    // One step of every reconfiguration pass: asks for the network section
    // when GOST becomes configured; arms or cancels the 12-hour check as
    // `mesh_server` turns on or off; puts the key, certificate and CA files
    // out of reach of the server's file browsing.
    void configure();
    // The CA text of the network section's server certificates.
    void update_ca_file(const std::string& text);
    // Ensures the key files and sends a signing request; without `renew` an
    // existing certificate is only checked.
    void create_key(bool renew);
    void check_certificate();
    void delete_mesh_certificates();
    // The chain the server signed (SIGNEDCERT), leaf first.
    void write_certificate(const chain_t& chain);

    bool check_pending() const { return check_pending_; }
    // Ticks until the next check, 0 when none is pending.
    std::int64_t check_pending_ticks() const;
    const std::string& server_key_path() const { return server_key_path_; }
    bool gost_configured() const { return gost_configured_; }

private:
    void arm_check();
    void on_timer(const boost::system::error_code& error);
    bool install_allowed(const chain_t& chain);

    qe::cache::owner_link_t& owner_;
    network::timers::sh_steady check_timer_;
    bool check_pending_ = false;
    std::string server_key_path_;
    bool gost_configured_ = false;
    std::set<std::string> protected_paths_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
