#pragma once
// The token bucket of one bandwidth group. Its emission timer refills the
// bucket every interval while it is below capacity; a full bucket stops the
// timer until the next draw. Made through `create` only and shared by every
// record of its group; a pending refill holds it weakly. Any thread; the
// refills run on the executor given at creation.

#include <boost/asio/executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/timers/steady.hpp"
#include "proto/shaper/bandwidths.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::shaper {

class channel_t;
using sh_channel_t = std::shared_ptr<channel_t>;

class channel_t : public std::enable_shared_from_this<channel_t> {
    struct token_t {};

public:
    // Starts filling at once from an empty bucket.
    static sh_channel_t create(const boost::asio::executor& executor, const bandwidths_t& group, uint32_t chunk_size,
                               runtime::logging::subsystem_t log_subsystem);
    channel_t(token_t, const boost::asio::executor& executor, const bandwidths_t& group, uint32_t chunk_size,
              runtime::logging::subsystem_t log_subsystem);
    channel_t(const channel_t&) = delete;
    channel_t& operator=(const channel_t&) = delete;

    // Draws `bytes`: false when drawn (go on), true when nothing was drawn
    // (wait). `delay` receives the advised wait in ms.
    bool consume(uint64_t& delay, uint32_t bytes);
    void give_back(uint32_t bytes);
    void set_chunk_size(uint32_t chunk_size);
    void set_bandwidths(const bandwidths_t& group);
    void emit_tokens(const boost::system::error_code& ec);

    // The rate in force now; the caller holds the lock.
    rate_t& current_rate();

    const std::string& id() const { return id_; }
    uint64_t level() const;
    uint32_t chunk_size() const;

private:
    void build_rates(const bandwidths_t& group);
    void arm();   // lock held
    void wait();  // lock not held

    const std::string id_;
    network::timers::sh_steady timer_;
    rate_t default_rate_;
    std::vector<rate_t> schedule_;
    uint32_t chunk_size_;
    mutable runtime::syncers::spinlock lock_;
    rate_t* current_ = nullptr;
    int32_t current_point_ = -1;
    uint64_t level_ = 0;
    runtime::logging::subsystem_t log_subsystem_;
};

}  // namespace network::proto::shaper
