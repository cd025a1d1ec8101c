#pragma once
// The credentials that servers granted the station, one (identifier,
// password) pair per server string ("host:port"), kept in memory and
// persisted whole in the State field `credentials_cache` on every change.
// Passwords are never logged. Runs on the io thread only.

#include <boost/core/noncopyable.hpp>
#include <boost/serialization/access.hpp>

#include <map>
#include <string>
#include <utility>

namespace qe::cache {
class manager_t;
}

class qe_credentials_cache_t : boost::noncopyable {
public:
    using credentials_t = std::pair<std::string, std::string>;  // identifier, password

    explicit qe_credentials_cache_t(qe::cache::manager_t& cache) : cache_(cache) {}

    bool check(const std::string& server) const;
    // Raises EC_RECORD_NOT_FOUND without an entry.
    credentials_t get(const std::string& server) const;
    void save(const std::string& server, const credentials_t& credentials);
    // Without an entry nothing is logged or written.
    void remove(const std::string& server);

    // Adds the stored entries that are not in memory yet (the first of
    // several for one server wins), or converts "authcache" when none are
    // stored. A stored cache with a bad header is logged and dropped.
    void load();
    void load_deprecated();

private:
    friend class boost::serialization::access;
    // The form of the older "authcache" archive: the map alone.
    template <class Archive>
    void serialize(Archive& archive, unsigned /*version*/)
    {
        archive& entries_;
    }

    void persist();

    qe::cache::manager_t& cache_;
    std::map<std::string, credentials_t> entries_;
};
