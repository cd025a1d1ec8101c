#pragma once
// The I/O context on its own thread while a test talks to peers from its own
// thread, and the parent side of a child test.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "child_process.hpp"

struct io_thread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~io_thread()
    {
        work.reset();
        io.stop();
        thread.join();
    }
    // Releases `p` on the I/O thread, where the object lives.
    template <class P>
    void release(P& p)
    {
        std::promise<void> done;
        boost::asio::post(io, [&p, &done] {
            p.reset();
            done.set_value();
        });
        done.get_future().wait();
    }
};

inline void expect_child(const char* name)
{
    const auto result = run_child(name, {});
    EXPECT_EQ(result.status, 0) << result.errors;
}
