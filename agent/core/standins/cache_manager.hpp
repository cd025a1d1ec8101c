#pragma once
// Stand-in for the cache manager until the cache lands: it takes the cache
// directory from the effective settings on every configuration pass and
// checks it, but opens no store.
//
// Lives on the io thread; owned by the service owner.

#include <boost/filesystem/path.hpp>

#include <optional>

class qe_inventory_t;

namespace qe::cache {

class manager_t {
public:
    explicit manager_t(qe_inventory_t& owner) : owner_(owner) {}

    // Reads `var_lib_dir` and logs it at Debug; a path that is not absolute
    // throws the "status" filesystem error with EC_NOT_ABSOLUTE_PATH.
    void set_cache_directory();

    // The directory of the last pass; throws the system error
    // EC_INVALID_STATE "cache manager" while none was ever set.
    const boost::filesystem::path& directory() const;

private:
    qe_inventory_t& owner_;
    std::optional<boost::filesystem::path> directory_;
};

}  // namespace qe::cache
