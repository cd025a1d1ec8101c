#pragma once
// The cache manager: the cache directory of the agent, its store and the
// reader of deprecated cache files. A member of the service owner; it holds
// no directory until the first reconfiguration pass sets it, and every later
// pass sets it again. Runs on the io thread only.

#include <memory>
#include <string>

#include "agent/cache/deprecated.hpp"
#include "agent/cache/store.hpp"

namespace qe::cache {

// What the manager reads of its owner: the `var_lib_dir` of the agent's
// effective settings at the time of the call. The service owner implements it.
class cache_owner_t {
public:
    virtual std::string var_lib_dir() const = 0;

protected:
    ~cache_owner_t() = default;
};

class manager_t {
public:
    explicit manager_t(const cache_owner_t& owner);
    ~manager_t();
    manager_t(const manager_t&) = delete;
    manager_t& operator=(const manager_t&) = delete;

    // Takes `var_lib_dir` from the owner's settings and points the deprecated
    // reader and the store at it; a relative or empty directory raises the
    // filesystem error "status" (EC_NOT_ABSOLUTE_PATH).
    void set_cache_directory();

    // Both raise EC_INVALID_STATE "cache manager" while no directory was set.
    deprecated_t& deprecated();
    store_t& store();

private:
    const cache_owner_t& owner_;
    std::unique_ptr<deprecated_t> deprecated_;
    std::unique_ptr<store_t> store_;
};

}  // namespace qe::cache
