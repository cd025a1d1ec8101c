#pragma once
// The cache manager: the cache directory of the agent, its store and the
// reader of deprecated cache files. A member of the service owner; it holds
// no directory until the first reconfiguration pass sets it, and every later
// pass sets it again: a pass with another directory (a fallback) works on the
// store of that directory. Runs on the io thread only.

#include <functional>
#include <memory>
#include <string>

#include "agent/cache/deprecated.hpp"
#include "agent/cache/store.hpp"

namespace qe::cache {

class manager_t {
public:
    // `owner` is the service owner: the manager reads the `var_lib_dir` of its
    // effective settings (owner.get_config().settings()) at each pass.
    template <class Owner>
    explicit manager_t(Owner& owner)
        : cache_directory_([&owner] { return std::string(owner.get_config().settings().var_lib_dir()); })
    {
    }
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
    std::function<std::string()> cache_directory_;
    std::unique_ptr<deprecated_t> deprecated_;
    std::unique_ptr<store_t> store_;
};

}  // namespace qe::cache
