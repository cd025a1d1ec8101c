#include "schemas/support/engine_info.hpp"

#include "schemas/session_appinfo.pb.h"
#include "schemas/talvid_appinfo.pb.h"

namespace zv {

std::optional<KVAppInfo> korvel_engine_info(const AppInfo& record) {
  if (record.has_exit_time()) return std::nullopt;
  return record.GetExtension(kv_info);
}

std::optional<KVAppInfo> talvid_engine_info(const AppInfo& record) {
  if (!record.HasExtension(talvid_info) || !record.GetExtension(talvid_info).has_kv_adaptor_info())
    return std::nullopt;
  return record.GetExtension(talvid_info).kv_adaptor_info();
}

std::vector<KVAppInfo> session_engine_infos(const AppInfo& record) {
  std::vector<KVAppInfo> out;
  for (const auto& fork : record.GetExtension(session_info).fork()) {
    for (const auto& nested : fork.appinfo()) {
      if (nested.app() == APP_KORVEL) {
        out.push_back(nested.GetExtension(kv_info));
        break;
      }
    }
  }
  return out;
}

const KVAppInfo* engine_report_source(const std::optional<KVAppInfo>& talvid, const std::optional<KVAppInfo>& korvel,
                                      const std::vector<KVAppInfo>& sessions, bool mesh_slave) {
  const auto& primary = mesh_slave ? talvid : korvel;
  if (primary && primary->has_core_fingerprint()) return &*primary;
  for (const auto& session : sessions)
    if (session.has_core_fingerprint()) return &session;
  return nullptr;
}

}  // namespace zv
