#pragma once
// The shaper's own log lines: written only with ZRVCSD_SHAPER_DEBUG set, at
// DEBUG3 of the shaper's subsystem.

#include "proto/detail/log.hpp"
#include "proto/shaper/bandwidths.hpp"

namespace network::proto::shaper {

// Written at `level` without the switch.
using detail::log_at;

}  // namespace network::proto::shaper

#define SHAPER_DEBUG_LOG(subsystem, ...)                                                                               \
    do {                                                                                                               \
        if (::network::proto::shaper::settings().debug)                                                                \
            ::runtime::logging::log_at(subsystem, ::runtime::logging::LL_DEBUG3, __VA_ARGS__);                         \
    } while (0)
