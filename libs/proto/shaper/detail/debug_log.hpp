#pragma once
// The shaper's own log lines: written only with ZRVCSD_SHAPER_DEBUG set, at
// DEBUG3 of the shaper's subsystem.

#include "proto/detail/log.hpp"
#include "proto/shaper/bandwidths.hpp"

namespace network::proto::shaper {

// Written at `level` without the switch.
using detail::log_at;

template <class... A>
void debug_log(runtime::logging::subsystem_t subsystem, const char* format, A... args)
{
    if (settings().debug)
        log_at(subsystem, runtime::logging::LL_DEBUG3, format, args...);
}

}  // namespace network::proto::shaper
