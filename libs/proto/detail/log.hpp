#pragma once
// One log line of a subsystem at a level, formatted only when that level is on.

#include "runtime/log/logging.hpp"

namespace network::proto::detail {

using runtime::logging::log_at;

}  // namespace network::proto::detail
