#pragma once
// The cache manager: the cache directory of the agent, its store and the
// reader of deprecated cache files. A member of the service owner; it holds
// no directory until the first reconfiguration pass sets it, and every later
// pass sets it again: a pass with another directory (a fallback) works on the
// store of that directory. A State the store could not write is written again
// every minute (on the network timers' clock) until a write succeeds. Runs on
// the io thread only.

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/cache/cache_links.hpp"
#include "agent/cache/deprecated.hpp"
#include "agent/cache/store.hpp"
#include "network/timers/steady.hpp"

namespace qe::cache {

class manager_t {
public:
    // Ticks (10 ns) between the writes of a State that is not saved.
    static constexpr std::int64_t save_retry_delay = 60 * 100'000'000ll;

    // The manager reads `var_lib_dir` of the owner's settings at each pass.
    // The retries run on `executor`; without one a failed write is retried
    // only by the next write.
    explicit manager_t(owner_link_t& owner, std::optional<boost::asio::executor> executor = std::nullopt);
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

    // `mesh_mode` of the State's connection settings, when both exist.
    std::optional<int> stored_mesh_mode();
    // Sets it, making the connection settings (version 1) when absent, and
    // writes the State. Both raise store()'s errors and the write's.
    void store_mesh_mode(int mode);

private:
    // Arms the retry unless it is armed already.
    void schedule_save();
    void on_save_timer();

    owner_link_t& owner_;
    network::timers::sh_steady retry_timer_;
    bool retry_armed_ = false;
    // False once the manager is gone, for a retry already due.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<deprecated_t> deprecated_;
    std::unique_ptr<store_t> store_;
};

}  // namespace qe::cache
