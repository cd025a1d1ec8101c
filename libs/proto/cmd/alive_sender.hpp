#pragma once
// Tells the peer, once per period, that a long command body is still being
// received: "ALIVE <received> <speed> <name>". It watches the body's progress
// as a handler's progress watcher and stops when the handler lets it go (the
// pending wait holds it weakly). Values may be reported from any thread; the
// timer runs on the given executor.
//
//   auto alive = alive_sender::create(io.get_executor(), "update", send, 20 * ticks_per_second);
//   handler.add_watcher(alive);

#include <atomic>
#include <boost/asio/executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"
#include "network/timers/steady.hpp"
#include "proto/cmd/handler.hpp"

namespace network::proto {

class alive_sender : public cmd::handler::progress_watcher::iface, public std::enable_shared_from_this<alive_sender> {
    struct token_t {};

public:
    using send_t = std::function<void(network::request_queue&&)>;
    using listener_t = std::function<void(uint32_t received, uint32_t speed)>;

    // `period` in runtime ticks; the first ALIVE leaves one period from now.
    static std::shared_ptr<alive_sender> create(const boost::asio::executor& executor, const std::string& name,
                                                send_t send, int64_t period);
    alive_sender(token_t, const boost::asio::executor& executor, const std::string& name, send_t send, int64_t period);
    virtual ~alive_sender();
    alive_sender(const alive_sender&) = delete;
    alive_sender& operator=(const alive_sender&) = delete;

    void progress(uint32_t received) override;
    void speed(uint32_t bytes_per_second) override;

    // Told (received, speed) after every report.
    std::deque<listener_t> listeners;

    // The command for the values now.
    network::request_queue build() const;

private:
    void start_period();
    void on_period(const boost::system::error_code& ec);
    void notify();

    network::timers::sh_steady timer_;
    const std::string name_;
    const send_t send_;
    const int64_t period_;
    std::atomic<uint32_t> received_{0};
    std::atomic<uint32_t> speed_{0};
};

}  // namespace network::proto
