#pragma once
// The shaper of one connection: worker instances (one per processor by
// default, each on its own strand) that release acknowledgements of received
// pieces at the rate of their bandwidth group. The application layer holds
// the controller and implements if_client_in_t; the shaper holds clients only
// weakly, so a client that goes away loses its queued records.
//
//   controller shaper(io.get_executor(), *empty_bandwidths);
//   auto client = std::make_shared<my_client>(shaper);   // : if_client_in_t
//   shaper.enqueue_down(client, piece, piece_bytes, *empty_bandwidths);
//   ...                                   // later: client->send_ack_range(piece)
//
// Operations may be called from any thread; records are worked on the
// instance's strand.

#include <atomic>
#include <boost/asio/executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/shaper/bandwidths.hpp"
#include "proto/shaper/channel.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::shaper {

// An entity or one piece of it.
class metadata_t {
public:
    virtual ~metadata_t() = default;
    virtual bool same_entity(const metadata_t& other) const = 0;

    runtime::lstr_t name;  // for log lines; the object keeps the text alive
};
using sh_metadata_t = std::shared_ptr<const metadata_t>;

namespace stat {
extern std::atomic<uint64_t> empty, idle, delay, busy;
}

class controller {
public:
    class hidden;
    class impl;

    // `log_subsystem` 0: "TextProtocol/Shaper". `chunk_size` 0: the switch.
    controller(const boost::asio::executor& executor, const sh_bandwidths_t& default_group,
               runtime::logging::subsystem_t log_subsystem = 0, uint32_t chunk_size = 0);

    // Queues the acknowledgement of a received piece of `size` bytes; the
    // client's send_ack_range runs once the group's bucket has given them.
    // A piece already queued for the same client and entity is not queued.
    void enqueue_down(const std::shared_ptr<class if_client_in_t>& client, const sh_metadata_t& metadata, uint32_t size,
                      const sh_bandwidths_t& group);

    void set_chunk_size(unsigned chunk_size);
    void set_bandwidths(const sh_bandwidths_t& group);
    bool is_queued(const class if_client_t* client, const metadata_t& metadata) const;
    void for_each_instance(const std::function<void(unsigned instance, unsigned queue_size, unsigned chunk_size,
                                                    unsigned records)>& f) const;

    const std::shared_ptr<hidden>& state() const { return state_; }

private:
    std::shared_ptr<hidden> state_;
};

// Queue sizes of the instances for `cpus` processors and a default group of
// queue size `queue_size` (0: no limit). Raises BUG_exception for 0 cpus.
std::vector<unsigned> instance_queue_sizes(unsigned cpus, unsigned queue_size);

// The part of a connection that takes part in shaping.
class if_client_t {
public:
    // Assigns the next instance in turn.
    explicit if_client_t(const controller& shaper);
    virtual ~if_client_t();
    if_client_t(const if_client_t&) = delete;
    if_client_t& operator=(const if_client_t&) = delete;

    // May the shaper work for this client now.
    virtual bool is_ready() = 0;
    virtual std::string name() = 0;

    std::weak_ptr<controller::impl> instance;
    std::atomic<uint32_t> in_flight{0};
    bool ready = false;  // while true, is_ready() is not asked
};

class if_client_in_t : public if_client_t {
public:
    using if_client_t::if_client_t;
    // The piece is accepted: tell the peer.
    virtual void send_ack_range(const sh_metadata_t& metadata) = 0;
};

using wk_client_in_t = std::weak_ptr<if_client_in_t>;

}  // namespace network::proto::shaper
