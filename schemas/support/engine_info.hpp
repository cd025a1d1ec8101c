#pragma once
// The scan-engine information that the component records carry, as the
// statistics manager takes it from each kind of record, and the choice of the
// one its engine report is made from.

#include "schemas/application.pb.h"
#include "schemas/kv_appinfo.pb.h"

#include <optional>
#include <vector>

namespace zv {

// For a record whose `app` is APP_KORVEL: nullopt (the information is cleared)
// once `exit_time` is present, whether or not `exit_code` is; otherwise a copy
// of `kv_info`, empty when the record has none. This deliberately differs from
// app_info_ended, under which such a process still runs.
std::optional<KVAppInfo> korvel_engine_info(const AppInfo& record);

// For a record whose `app` is APP_TALVID: a copy of `kv_adaptor_info` when
// `talvid_info` holds one; nullopt (cleared) otherwise.
std::optional<KVAppInfo> talvid_engine_info(const AppInfo& record);

// For a record whose `app` is APP_LINUX_SESSION: one entry per fork, in order,
// that runs an APP_KORVEL component: a copy of the first such record's
// `kv_info`, empty when it has none.
std::vector<KVAppInfo> session_engine_infos(const AppInfo& record);

// The information the engine report is made from: the Talvid component's
// while the station is a mesh slave, the scan engine's otherwise, when present
// and holding `core_fingerprint`; failing that, the first session entry that
// holds one; null when there is none.
const KVAppInfo* engine_report_source(const std::optional<KVAppInfo>& talvid, const std::optional<KVAppInfo>& korvel,
                                      const std::vector<KVAppInfo>& sessions, bool mesh_slave);

}  // namespace zv
