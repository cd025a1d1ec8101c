#pragma once
// The place where the server client's environment sender keeps the digests
// that each server confirmed, per environment category: the State field
// `env_storage`, so that they survive restarts and the reset of server-bound
// state. Made by the connector while the environment report is enabled and
// shared with the client; io thread only.

#include <memory>
#include <string>

namespace qe::cache {
class store_t;
}

// The storage the client's environment sender reads and its confirmation
// handling writes.
class if_env_storage {
public:
    virtual ~if_env_storage() = default;
    // Records the digest `server` confirmed for `category`; write errors of
    // the cache reach the caller.
    virtual void store(int category, const std::string& server, const std::string& digest) = 0;
    // The confirmed digest, or the empty text when none was stored.
    virtual void lookup(int category, const std::string& server, std::string& digest) = 0;
};

using sh_env_storage = std::shared_ptr<if_env_storage>;

class env_storage_t final : public if_env_storage {
public:
    explicit env_storage_t(qe::cache::store_t& store) : store_(store) {}

    void store(int category, const std::string& server, const std::string& digest) override;
    void lookup(int category, const std::string& server, std::string& digest) override;

private:
    qe::cache::store_t& store_;
};
