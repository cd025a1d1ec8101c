#pragma once
// The guard around callbacks the library runs for its users (request
// completions, timer and strand handlers): an escaping exception is logged on
// "Network" at ERROR and goes no further.

#include <exception>
#include <utility>

#include "network/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"

namespace network::detail {

// Runs `f`; `message` has one "%s", which receives the exception's text
// ("general error" for anything that is no std::exception).
template <class F>
void run_guarded(const char* message, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        exceptions::log_exception(0, runtime::logging::SS_NETWORK, message, &e);
    } catch (...) {
        exceptions::log_exception(0, runtime::logging::SS_NETWORK, message, nullptr);
    }
}

}  // namespace network::detail
