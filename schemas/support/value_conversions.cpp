#include "schemas/support/value_conversions.hpp"

namespace zv {

int agent_log_level(int log_level) {
  if (log_level < LOG_LEVEL_DEBUG || log_level > LOG_LEVEL_ERROR) return LOG_LEVEL_ERROR - 1;
  return log_level - 1;
}

std::optional<FileAction> file_action_from_server(int action) {
  struct row {
    int server;
    FileAction action;
  };
  static constexpr row rows[] = {
      {0, FILE_ACTION_REPORT}, {1, FILE_ACTION_CURE},   {2, FILE_ACTION_QUARANTINE},
      {4, FILE_ACTION_DELETE}, {8, FILE_ACTION_IGNORE},
  };
  for (const auto& r : rows)
    if (r.server == action) return r.action;
  return std::nullopt;
}

bool app_info_ended(const AppInfo& info) { return info.has_exit_time() && info.has_exit_code(); }

}  // namespace zv
