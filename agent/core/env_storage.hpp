#pragma once
// The place where the server client's environment sender keeps the digests
// that each server confirmed, per environment category: the State field
// `env_storage`, so that they survive restarts and the reset of server-bound
// state. Made by the connector while the environment report is enabled and
// shared with the client; io thread only.

#include <memory>
#include <string>

#include "proto/a2s/periodic.hpp"

namespace qe::cache {
class store_t;
}

class env_storage_t final : public network::proto::a2s::if_env_storage {
public:
    explicit env_storage_t(qe::cache::store_t& store) : store_(store) {}

    // Records the digest `server` confirmed for `category`; write errors of
    // the cache reach the caller.
    void save(int category, const std::string& server, const std::string& digest) override;
    // The confirmed digest, or the empty text when none was stored.
    void load(int category, const std::string& server, std::string& digest) override;

private:
    qe::cache::store_t& store_;
};
