// Conversions and traits of schema values.

#include "schemas/support/scan_report_traits.hpp"
#include "schemas/support/value_conversions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ScanReportTraits, VirusTypes) {
  struct row {
    zv::VirusType type;
    int rank, code;
    unsigned flags;
  };
  const row rows[] = {
      {zv::KV_KNOWN_VIRUS, 1000, 1, 1}, {zv::KV_VIRUS_MODIFICATION, 900, 2, 2}, {zv::KV_UNKNOWN_VIRUS, 10, 4, 4},
      {zv::KV_ADWARE, 500, 5, 1},       {zv::KV_DIALER, 400, 6, 1},             {zv::KV_JOKE, 300, 7, 1},
      {zv::KV_RISKWARE, 200, 8, 1},     {zv::KV_HACKTOOL, 100, 9, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(zv::VirusType_Name(r.type));
    const auto traits = zv::traits_of(r.type);
    ASSERT_TRUE(traits.has_value());
    EXPECT_EQ(traits->severity_rank, r.rank);
    EXPECT_EQ(traits->class_code, r.code);
    EXPECT_EQ(traits->flags, r.flags);
  }
  EXPECT_FALSE(zv::traits_of(static_cast<zv::VirusType>(9)).has_value());
}

TEST(ScanReportTraits, CountedScanErrors) {
  const std::set<int> uncounted = {30, 31, 32, 33, 34, 37, 40};
  for (int n = 0; n <= 101; ++n) {
    const bool valid = zv::ScanError_IsValid(n);
    EXPECT_EQ(zv::scan_error_counted(static_cast<zv::ScanError>(n)), valid && !uncounted.count(n)) << n;
  }
}

TEST(ValueConversions, AgentLogLevel) {
  const std::pair<int, int> rows[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
  for (const auto& [level, agent] : rows) EXPECT_EQ(zv::agent_log_level(level), agent) << level;
}

TEST(ValueConversions, FileActionFromServer) {
  const std::pair<int, zv::FileAction> rows[] = {{0, zv::FILE_ACTION_REPORT},
                                                 {1, zv::FILE_ACTION_CURE},
                                                 {2, zv::FILE_ACTION_QUARANTINE},
                                                 {4, zv::FILE_ACTION_DELETE},
                                                 {8, zv::FILE_ACTION_IGNORE}};
  for (const auto& [server, action] : rows) EXPECT_EQ(zv::file_action_from_server(server), action) << server;
  for (int other : {-1, 3, 5, 6, 7, 9, 16}) EXPECT_FALSE(zv::file_action_from_server(other).has_value()) << other;
}

TEST(ValueConversions, ComponentEndedNeedsExitTimeAndCode) {
  zv::AppInfo info;
  info.set_app(zv::APP_TALVID);
  info.set_pid(7);
  EXPECT_FALSE(zv::app_info_ended(info));
  info.set_exit_time(100);
  EXPECT_FALSE(zv::app_info_ended(info));
  info.set_switch_on_time(50);
  info.set_exit_code(zv::EC_OK);
  EXPECT_TRUE(zv::app_info_ended(info));
  info.clear_exit_time();
  EXPECT_FALSE(zv::app_info_ended(info));
}

}  // namespace
