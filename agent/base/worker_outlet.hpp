#pragma once
// The way back to the io thread from a worker thread that its owner may leave
// behind: the worker posts its results through the outlet until the owner
// closes it (on the io thread, while the io_context lives); after that nothing
// is posted. So a worker stuck in a system call can be left to end on its own:
// coming back after its owner and the io_context are gone, it touches neither.
//
// Shared by owner and worker (std::shared_ptr); every member is thread-safe.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

class worker_outlet_t {
public:
    explicit worker_outlet_t(boost::asio::io_context& io) : io_(io) {}
    worker_outlet_t(const worker_outlet_t&) = delete;
    worker_outlet_t& operator=(const worker_outlet_t&) = delete;

    // Posts `handler` unless closed; the test and the post are one step
    // against close().
    template <typename Handler>
    void post(Handler&& handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_)
            boost::asio::post(io_, std::forward<Handler>(handler));
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

    bool closed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    boost::asio::io_context& io_;
    bool closed_ = false;
};
