#pragma once
// A repeating timer that calls any number of subscribed clients on each
// expiry, every `period` ticks, on the I/O context's thread.
//
//   auto p = network::timers::make_periodic(io.get_executor(), runtime::seconds(20));
//   auto* client = p->subscribe([](bool cancelled) { ... }, false);
//   p->start();
//   ...
//   p->unsubscribe(client);
//   p->stop();
//
// Each expiry re-arms the timer first, then posts one call per client (never
// an inline call, never under the timer's lock). A stop, a restart or any
// cancelled wait ends the repetition until the next start; clients subscribed
// with call_on_cancel are then called once with true. Destroying the timer
// calls no client. subscribe, unsubscribe, start and stop may be called from
// any thread. An exception thrown by a client is logged on "Network" at ERROR.

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace network::timers {

class periodic {
public:
    struct stat {
        inline static uint64_t ctor = 0;
        inline static uint64_t dtor = 0;
        inline static uint64_t signal = 0;   // completed waits, after their client calls were posted
        inline static uint64_t handler = 0;  // client calls made
    };

    // One subscriber; the timer owns it until it is unsubscribed and no call
    // to it is queued any more.
    class client {
    public:
        client(std::function<void(bool)> on_signal, bool on_cancel)
            : handler(std::move(on_signal)), call_on_cancel(on_cancel)
        {
        }
        const std::function<void(bool cancelled)> handler;
        const bool call_on_cancel;
    };

    virtual ~periodic() = default;

    // Arms the timer one period from now (re-arms when running). Throws
    // std::bad_weak_ptr unless the timer is owned by a shared pointer.
    virtual void start() = 0;
    virtual void stop() = 0;
    // The returned pointer is the client's only handle, for unsubscribe.
    virtual client* subscribe(std::function<void(bool)> handler, bool call_on_cancel) = 0;
    // A client that is not subscribed (any more) is ignored. A call already
    // queued for the client still runs.
    virtual void unsubscribe(client* c) = 0;
    virtual boost::asio::executor get_executor() = 0;
};

using sh_periodic = std::shared_ptr<periodic>;

// `period` in ticks. One allocation for the timer and its control block.
sh_periodic make_periodic(const boost::asio::executor& executor, const int64_t& period);

}  // namespace network::timers
