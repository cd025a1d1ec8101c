#pragma once
// The shaper's own log lines: written only with ZRVCSD_SHAPER_DEBUG set, at
// DEBUG3 of the shaper's subsystem.

#include "proto/shaper/bandwidths.hpp"
#include "runtime/log/logging.hpp"

namespace network::proto::shaper {

template <class... A>
void debug_log(runtime::logging::subsystem_t subsystem, const char* format, A... args)
{
    if (!settings().debug)
        return;
    if (auto h = runtime::logging::is_logged(subsystem, runtime::logging::LL_DEBUG3))
        runtime::logging::message(h, format, args...);
}

// Written at `level` without the switch.
template <class... A>
void log_at(runtime::logging::subsystem_t subsystem, unsigned level, const char* format, A... args)
{
    if (auto h = runtime::logging::is_logged(subsystem, level))
        runtime::logging::message(h, format, args...);
}

}  // namespace network::proto::shaper
