#pragma once
// One log line of a subsystem at a level, formatted only when that level is on.

#include "runtime/log/logging.hpp"

namespace network::proto::detail {

template <class... A>
void log_at(runtime::logging::subsystem_t subsystem, unsigned level, const char* format, A... args)
{
    if (auto h = runtime::logging::is_logged(subsystem, level))
        runtime::logging::message(h, format, args...);
}

}  // namespace network::proto::detail
