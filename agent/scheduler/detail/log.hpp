#pragma once
// Server texts as the scheduler's agent-log lines may show them.

#include <string>

namespace scheduler_detail {

// A text from the server as it may stand in a log line: control bytes spelt
// (\r, \n, \t, \xNN), so that it cannot end the line or forge another.
std::string loggable(const std::string& text);
// `text` between double quotes, with loggable's rules and every double quote
// and backslash preceded by a backslash.
std::string quoted(const std::string& text);

}  // namespace scheduler_detail
