#pragma once
// A bounded wait for state that another thread or process changes: polls
// `condition` every millisecond until it holds or `limit` of real time has
// passed, and says whether it held. Not for timers: those take the test clock.

#include <unistd.h>

#include <chrono>
#include <functional>

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        ::usleep(1000);
    }
    return true;
}
