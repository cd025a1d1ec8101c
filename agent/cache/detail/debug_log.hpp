#pragma once
// A Debug line of the cache's services, its text composed only when the
// agent log admits Debug.

#include <string>

#include "frame/log/agent_log.hpp"

namespace qe::cache::detail {

template <class Compose>
void debug_log(Compose&& compose)
{
    if (cf_log_enabled(cf_log_t::Debug))
        cf_log_message(cf_log_t::Debug, compose());
}

}  // namespace qe::cache::detail
