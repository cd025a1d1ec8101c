#pragma once
// For tests of code that must never wait on a FIFO: a call run on a thread of
// its own, and whether it was held. One held in the open of a FIFO without a
// writer is let go by opening the FIFO for writing.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

// Waits for `pending`; true when it was still pending after a bound far above
// any scheduling delay, and then each of `fifos` is opened for writing until
// it is done.
template <typename T>
bool held_by_fifo(const std::future<T>& pending, const std::vector<std::string>& fifos)
{
    if (pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        return false;
    while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd != -1)
                ::close(fd);
        }
    return true;
}
