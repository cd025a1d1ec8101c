#pragma once
// Small conversions between schema values and the numbers other parts use.

#include "schemas/action.pb.h"
#include "schemas/application.pb.h"
#include "schemas/log.pb.h"

#include <optional>

namespace zv {

// The agent log's level (0 Debug to 4 Error) for a LogLevel number; a number
// outside LOG_LEVEL_DEBUG..LOG_LEVEL_ERROR gives the Error level.
int agent_log_level(int log_level);

// The file action for an action number of the server's scan settings
// (0 report, 1 cure, 2 quarantine, 4 delete, 8 ignore); nullopt for any other.
std::optional<FileAction> file_action_from_server(int action);

// A component's process has ended when its record has both exit_time and
// exit_code; any other record means it runs.
bool app_info_ended(const AppInfo& info);

}  // namespace zv
