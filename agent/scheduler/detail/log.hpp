#pragma once
// The scheduler's agent-log lines: prefix "[Scheduler] ", composed only when
// their level is enabled.

#include <string>

#include "frame/log/agent_log.hpp"

namespace scheduler_detail {

inline bool logs(int level) { return cf_log_enabled(level); }
inline void log_line(int level, const std::string& text) { cf_log_message(level, "[Scheduler] " + text); }

// A text from the server as it may stand in a log line: control bytes spelt
// (\r, \n, \t, \xNN), so that it cannot end the line or forge another.
std::string loggable(const std::string& text);
// `text` between double quotes, with loggable's rules and every double quote
// and backslash preceded by a backslash.
std::string quoted(const std::string& text);

}  // namespace scheduler_detail
