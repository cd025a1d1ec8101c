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
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/cache/deprecated.hpp"
#include "agent/cache/store.hpp"
#include "network/timers/steady.hpp"

namespace qe::cache {

class manager_t {
public:
    // Ticks (10 ns) between the writes of a State that is not saved.
    static constexpr std::int64_t save_retry_delay = 60 * 100'000'000ll;

    // `owner` is the service owner: the manager reads the `var_lib_dir` of its
    // effective settings (owner.get_config().settings()) at each pass. The
    // retries run on `executor`; without one a failed write is retried only
    // by the next write.
    template <class Owner>
    explicit manager_t(Owner& owner, std::optional<boost::asio::executor> executor = std::nullopt)
        : cache_directory_([&owner] { return std::string(owner.get_config().settings().var_lib_dir()); }),
          retry_timer_(executor ? network::timers::make_steady(*executor) : nullptr)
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
    // Arms the retry unless it is armed already.
    void schedule_save();
    void on_save_timer();

    std::function<std::string()> cache_directory_;
    network::timers::sh_steady retry_timer_;
    bool retry_armed_ = false;
    // False once the manager is gone, for a retry already due.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<deprecated_t> deprecated_;
    std::unique_ptr<store_t> store_;
};

}  // namespace qe::cache
