#pragma once
// Stand-in for the certificate manager until the owner takes the real one:
// the interface the service owner and the connector call, with only the
// behaviour those callers rely on. It opens no file and no socket.
//
// Lives on the io thread and is owned by the service owner.

#include "proto/c2s/rights.hpp"

#include <cstddef>
#include <vector>

class qe_inventory_t;

// The certificate manager; the stand-in counts what it is asked for.
class qe_cert_manager_t {
public:
    explicit qe_cert_manager_t(qe_inventory_t&) {}
    void configure(bool) {}
    void create_key(bool renew) { renew ? ++renewals_ : ++key_requests_; }
    void delete_mesh_certificates() { ++mesh_deletions_; }
    // The server's signed certificates (SIGNEDCERT).
    void write_certificate(const std::vector<network::proto::sh_certificate_t>& certificates)
    {
        written_ += certificates.size();
    }
    std::size_t certificates_written() const { return written_; }

    unsigned key_requests() const { return key_requests_; }
    unsigned mesh_deletions() const { return mesh_deletions_; }

private:
    unsigned key_requests_ = 0, renewals_ = 0, mesh_deletions_ = 0;
    std::size_t written_ = 0;
};
