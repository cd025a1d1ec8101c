#pragma once
// The updater's agent-log lines; composed texts pass only when their level is on.

#include <string>

#include "frame/log/agent_log.hpp"

namespace qe::update::detail {

inline void log(int level, const std::string& text)
{
    if (cf_log_enabled(level))
        cf_log_message(level, text);
}

}  // namespace qe::update::detail
