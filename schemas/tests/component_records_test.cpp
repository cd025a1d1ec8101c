// The component records that extend the application and statistics records:
// they fill records nested in session forks, fail the whole record when
// incomplete, give the engine information, and add up as statistics
// increments.

#include "protoc_encode.hpp"
#include "schemas/application.pb.h"
#include "schemas/generic_appinfo.pb.h"
#include "schemas/kv_appinfo.pb.h"
#include "schemas/lumbra_appstat.pb.h"
#include "schemas/root_appinfo.pb.h"
#include "schemas/sarvel_appstat.pb.h"
#include "schemas/session_appinfo.pb.h"
#include "schemas/support/engine_info.hpp"
#include "schemas/support/scan_increments.hpp"
#include "schemas/support/scan_report_traits.hpp"
#include "schemas/support/value_conversions.hpp"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zv {

void PrintTo(const scan_increment& i, std::ostream* os) {
  *os << "{" << i.origin << ", " << i.pid << ", " << i.files << ", " << i.bytes << ", " << i.errors << "}";
}

}  // namespace zv

namespace {

namespace gp = google::protobuf;
using schema_test::protoc_encode;
using schema_test::unhex;

const gp::FieldDescriptor* extension(const char* name) {
  return gp::DescriptorPool::generated_pool()->FindExtensionByName(name);
}

TEST(ComponentRecords, AbsentExtensionReadsAbsent) {
  zv::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(protoc_encode("zv.AppInfo", "app: APP_KORVEL pid: 9")));
  for (const char* name : {"zv.root_info", "zv.kv_info", "zv.talvid_info", "zv.lotus_info", "zv.generic_info",
                           "zv.session_info"}) {
    EXPECT_FALSE(info.GetReflection()->HasField(info, extension(name))) << name;
  }
  EXPECT_EQ(info.GetExtension(zv::kv_info).virus_base_size(), 0);
  EXPECT_FALSE(info.HasExtension(zv::kv_info));  // reading the default creates nothing
}

TEST(ComponentRecords, RecordNestedInASessionForkFillsItsExtension) {
  const std::string bytes = protoc_encode(
      "zv.AppInfo",
      R"pb(app: APP_LINUX_SESSION pid: 6 [zv.session_info] {
             fork { pid: 60 security_context: "user_u:user_r:user_t"
                    appinfo { app: APP_GENERIC pid: 61 [zv.generic_info] { exe_path: "/usr/bin/x" uid: 1000 } }
                    appinfo { app: APP_KORVEL pid: 62 [zv.kv_info] { core_fingerprint: "fp" } } } })pb",
      {"session_appinfo.proto", "generic_appinfo.proto", "kv_appinfo.proto"});
  zv::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(bytes));
  ASSERT_TRUE(info.HasExtension(zv::session_info));
  const auto& fork = info.GetExtension(zv::session_info).fork(0);
  EXPECT_EQ(fork.pid(), 60u);
  ASSERT_EQ(fork.appinfo_size(), 2);
  const zv::AppInfo& generic = fork.appinfo(0);
  EXPECT_TRUE(generic.GetReflection()->GetUnknownFields(generic).empty());
  ASSERT_TRUE(generic.HasExtension(zv::generic_info));
  EXPECT_EQ(generic.GetExtension(zv::generic_info).uid(), 1000u);
  ASSERT_TRUE(fork.appinfo(1).HasExtension(zv::kv_info));
  EXPECT_EQ(fork.appinfo(1).GetExtension(zv::kv_info).core_fingerprint(), "fp");
  EXPECT_EQ(info.SerializeAsString(), bytes);
}

TEST(ComponentRecords, VirusBaseWithoutDigestFailsTheWholeRecord) {
  const char* base = R"pb(path: "/var/db/bases/drwtoday.vdb" virus_records: 10 version: 7
                          timestamp: 1700000000 load_result: EC_OK)pb";
  const std::string engine = std::string("app: APP_KORVEL pid: 2 [zv.kv_info] { virus_base { ") + base;
  const std::string complete = engine + R"pb( md5: "0123456789abcdef" } })pb";
  const std::string incomplete = engine + " } }";
  const std::string nested_head = "app: APP_LINUX_SESSION pid: 6 [zv.session_info] { fork { pid: 60 appinfo { ";
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"engine record with md5", complete, true},
      {"engine record without md5", incomplete, false},
      {"fork record with md5", nested_head + complete + " } } }", true},
      {"fork record without md5", nested_head + incomplete + " } } }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = protoc_encode("zv.AppInfo", c.text, {"session_appinfo.proto", "kv_appinfo.proto"});
    zv::AppInfo info;
    EXPECT_EQ(info.ParseFromString(bytes), c.parses);
    ASSERT_TRUE(info.ParsePartialFromString(bytes));
    EXPECT_EQ(info.IsInitialized(), c.parses);
  }
}

TEST(ComponentRecords, RunListIsWrittenUnpackedAndReadInBothForms) {
  zv::RootAppInfo root;
  ASSERT_TRUE(root.ParseFromString(unhex("12 03 02 05 06 50 00")));  // packed
  ASSERT_EQ(root.runlist_size(), 3);
  EXPECT_EQ(root.runlist(2), zv::APP_SARVEL);
  EXPECT_EQ(root.SerializeAsString(), unhex("10 02 10 05 10 06 50 00"));
  zv::RootAppInfo unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(unhex("10 02 10 05 10 06 50 00")));
  EXPECT_EQ(unpacked.SerializeAsString(), root.SerializeAsString());
}

zv::AppInfo parse_info(const std::string& text) {
  zv::AppInfo info;
  EXPECT_TRUE(info.ParseFromString(protoc_encode(
      "zv.AppInfo", text, {"kv_appinfo.proto", "talvid_appinfo.proto", "session_appinfo.proto", "generic_appinfo.proto"})));
  return info;
}

// The two rules of when a component has ended differ on purpose: the process
// state counts a record as ended only with both exit fields, while the engine
// information is dropped as soon as the exit time is there.
TEST(EngineInfo, ScanEngineRecord) {
  const auto running = parse_info(R"pb(app: APP_KORVEL pid: 2 [zv.kv_info] { core_fingerprint: "fp" })pb");
  ASSERT_TRUE(zv::korvel_engine_info(running).has_value());
  EXPECT_EQ(zv::korvel_engine_info(running)->core_fingerprint(), "fp");

  const auto exit_time_only =
      parse_info(R"pb(app: APP_KORVEL pid: 2 exit_time: 1700000000 [zv.kv_info] { core_fingerprint: "fp" })pb");
  EXPECT_FALSE(zv::app_info_ended(exit_time_only));
  EXPECT_FALSE(zv::korvel_engine_info(exit_time_only).has_value());

  const auto ended = parse_info(R"pb(app: APP_KORVEL pid: 2 exit_time: 1 exit_code: EC_APP_TERMINATED)pb");
  EXPECT_TRUE(zv::app_info_ended(ended));
  EXPECT_FALSE(zv::korvel_engine_info(ended).has_value());

  const auto without_extension = parse_info(R"pb(app: APP_KORVEL pid: 2)pb");
  ASSERT_TRUE(zv::korvel_engine_info(without_extension).has_value());
  EXPECT_EQ(zv::korvel_engine_info(without_extension)->ByteSizeLong(), 0u);
}

TEST(EngineInfo, MeshComponentRecord) {
  const auto offered = parse_info(
      R"pb(app: APP_TALVID pid: 3 [zv.talvid_info] { kv_adaptor_info { core_fingerprint: "t" } engine_qe_id: "e" })pb");
  ASSERT_TRUE(zv::talvid_engine_info(offered).has_value());
  EXPECT_EQ(zv::talvid_engine_info(offered)->core_fingerprint(), "t");
  EXPECT_FALSE(zv::talvid_engine_info(parse_info(R"pb(app: APP_TALVID pid: 3 [zv.talvid_info] { engine_qe_id: "e" })pb")));
  EXPECT_FALSE(zv::talvid_engine_info(parse_info(R"pb(app: APP_TALVID pid: 3)pb")));
}

TEST(EngineInfo, SessionForksOfferTheirFirstScanEngine) {
  const auto session = parse_info(R"pb(app: APP_LINUX_SESSION pid: 6 [zv.session_info] {
      fork { pid: 1 appinfo { app: APP_GENERIC pid: 10 [zv.generic_info] { exe_path: "/x" uid: 0 } }
                    appinfo { app: APP_KORVEL pid: 11 [zv.kv_info] { core_fingerprint: "a" } }
                    appinfo { app: APP_KORVEL pid: 12 [zv.kv_info] { core_fingerprint: "b" } } }
      fork { pid: 2 appinfo { app: APP_GENERIC pid: 20 [zv.generic_info] { exe_path: "/y" uid: 1 } } }
      fork { pid: 3 appinfo { app: APP_KORVEL pid: 30 } } })pb");
  const auto infos = zv::session_engine_infos(session);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].core_fingerprint(), "a");
  EXPECT_FALSE(infos[1].has_core_fingerprint());
  EXPECT_TRUE(zv::session_engine_infos(parse_info(R"pb(app: APP_LINUX_SESSION pid: 6)pb")).empty());
}

TEST(EngineInfo, ReportSource) {
  zv::KVAppInfo with_fingerprint, without_fingerprint;
  with_fingerprint.set_core_fingerprint("");
  const std::optional<zv::KVAppInfo> none;
  const std::optional<zv::KVAppInfo> talvid = with_fingerprint, korvel = with_fingerprint, bare = without_fingerprint;
  const std::vector<zv::KVAppInfo> sessions = {without_fingerprint, with_fingerprint, with_fingerprint};
  EXPECT_EQ(zv::engine_report_source(talvid, korvel, sessions, true), &*talvid);
  EXPECT_EQ(zv::engine_report_source(talvid, korvel, sessions, false), &*korvel);
  EXPECT_EQ(zv::engine_report_source(talvid, bare, sessions, false), &sessions[1]);
  EXPECT_EQ(zv::engine_report_source(none, korvel, sessions, true), &sessions[1]);
  EXPECT_EQ(zv::engine_report_source(none, bare, {without_fingerprint}, false), nullptr);
  EXPECT_EQ(zv::engine_report_source(none, none, {}, true), nullptr);
}

TEST(ComponentStatistics, ExtensionTags) {
  zv::LumbraScanError error;
  error.set_code(zv::KV_READ_ERROR);
  error.set_count(2);
  EXPECT_EQ(error.SerializeAsString(), unhex("08 07 10 02"));

  zv::AppStat stat;
  stat.set_app(zv::APP_LUMBRA);
  stat.set_pid(1);
  stat.MutableExtension(zv::lumbra_stat)->mutable_clients()->set_base(0);
  stat.MutableExtension(zv::lumbra_stat)->mutable_clients()->set_in(0);
  stat.MutableExtension(zv::lumbra_stat)->mutable_clients()->set_out(0);
  EXPECT_EQ(stat.SerializeAsString(), unhex("1a 08 12 06 08 00 10 00 18 00 c0 3e 03 c8 3e 01"));
  stat.ClearExtension(zv::lumbra_stat);
  stat.MutableExtension(zv::sarvel_appstat);
  EXPECT_EQ(stat.SerializeAsString(), unhex("32 00 c0 3e 03 c8 3e 01"));
}

TEST(ComponentStatistics, FileScannerStatisticsWithoutClientsDoNotParse) {
  zv::LumbraAppStat lumbra;
  EXPECT_FALSE(lumbra.ParseFromString(""));
  EXPECT_TRUE(lumbra.ParseFromString(unhex("12 06 08 00 10 00 18 00")));
  zv::AppStat stat;
  EXPECT_FALSE(stat.ParseFromString(unhex("1a 00 c0 3e 03 c8 3e 01")));
  EXPECT_TRUE(stat.ParseFromString(unhex("1a 08 12 06 08 00 10 00 18 00 c0 3e 03 c8 3e 01")));
}

TEST(ComponentStatistics, CountedErrorsAreNotThoseOfScanReports) {
  const std::set<int> uncounted = {26, 30, 31, 32, 33, 34, 40};
  for (int n = 1; n <= 100; ++n) {
    if (!zv::ScanError_IsValid(n)) continue;
    EXPECT_EQ(zv::stat_error_counted(static_cast<zv::ScanError>(n)), !uncounted.count(n)) << n;
  }
  // The two sets part on these two codes.
  EXPECT_TRUE(zv::stat_error_counted(zv::KV_OBJECT_SIZE_LIMIT));
  EXPECT_FALSE(zv::scan_error_counted(zv::KV_OBJECT_SIZE_LIMIT));
  EXPECT_FALSE(zv::stat_error_counted(zv::KV_CAN_NOT_BE_CURED));
  EXPECT_TRUE(zv::scan_error_counted(zv::KV_CAN_NOT_BE_CURED));
}

zv::AppStat parse_stat(const std::string& text) {
  zv::AppStat stat;
  EXPECT_TRUE(stat.ParseFromString(
      protoc_encode("zv.AppStat", text, {"lumbra_appstat.proto", "sarvel_appstat.proto"})));
  return stat;
}

TEST(ComponentStatistics, IncrementsOfOneRecord) {
  const struct {
    const char* name;
    const char* text;
    std::vector<zv::scan_increment> increments;
  } cases[] = {
      {"the example entry",
       R"pb(app: APP_LUMBRA pid: 1 [zv.lumbra_stat] {
              scan { origin: APP_QESKAN pid: 42 scanned_files: 10 scanned_bytes: 4096 cache_hit_files: 5
                     error { code: KV_READ_ERROR count: 2 } error { code: KV_SCAN_TIMEOUT count: 3 }
                     error { code: KV_CAN_NOT_BE_CURED count: 1 } error { code: KV_OBJECT_SIZE_LIMIT count: 4 }
                     virus { type: KV_ADWARE count: 9 } cured: 1 quarantined: 2 deleted: 3 }
              clients { base: 0 in: 0 out: 0 } })pb",
       {{zv::APP_QESKAN, 42, 15, 4096, 6}}},
      {"empty scan list", R"pb(app: APP_LUMBRA pid: 1 [zv.lumbra_stat] { clients { base: 1 in: 1 out: 1 } })pb", {}},
      {"no extension", R"pb(app: APP_LUMBRA pid: 1)pb", {}},
      {"same instance twice, every limit left out",
       R"pb(app: APP_LUMBRA pid: 1 [zv.lumbra_stat] {
              scan { origin: APP_PIRREL pid: 7 scanned_files: 1 scanned_bytes: 2 cache_hit_files: 0 cured: 0
                     quarantined: 0 deleted: 0 error { code: KV_PACKER_LEVEL_LIMIT count: 1 }
                     error { code: KV_ARCHIVE_LEVEL_LIMIT count: 1 } error { code: KV_MAIL_LEVEL_LIMIT count: 1 }
                     error { code: KV_CONTAINER_LEVEL_LIMIT count: 1 } error { code: KV_COMPRESSION_LIMIT count: 1 } }
              scan { origin: APP_PIRREL pid: 7 scanned_files: 1 scanned_bytes: 2 cache_hit_files: 0 cured: 0
                     quarantined: 0 deleted: 0 error { code: KV_PATH_NOT_ABSOLUTE count: 18446744073709551615 }
                     error { code: KV_UNEXPECTED_ERROR count: 2 } }
              clients { base: 0 in: 0 out: 0 } })pb",
       {{zv::APP_PIRREL, 7, 1, 2, 0}, {zv::APP_PIRREL, 7, 1, 2, 1}}},
      {"network checker: peers are not read",
       R"pb(app: APP_SARVEL pid: 3 [zv.sarvel_appstat] {
              peer_out { endpoint: "a" scan { scanned_files: 5 scanned_bytes: 5 bytes_received: 0 bytes_sent: 0 } }
              peer_in { endpoint: "b" scan { scanned_files: 5 scanned_bytes: 5 bytes_received: 0 bytes_sent: 0 } } })pb",
       {}},
      {"both extensions, the file scanner's first, whatever the record's own app",
       R"pb(app: APP_CONFIGD pid: 0
            [zv.sarvel_appstat] { client { origin: APP_ICAPD origin_pid: 9 scan { scanned_files: 3 scanned_bytes: 30
                                  bytes_received: 100 bytes_sent: 200 error { code: KV_OBJECT_SIZE_LIMIT count: 4 }
                                  error { code: KV_CAN_NOT_BE_CURED count: 8 } } } }
            [zv.lumbra_stat] { scan { origin: APP_QESKAN pid: 1 scanned_files: 1 scanned_bytes: 1 cache_hit_files: 1
                               cured: 0 quarantined: 0 deleted: 0 } clients { base: 0 in: 0 out: 0 } })pb",
       {{zv::APP_QESKAN, 1, 2, 1, 0}, {zv::APP_ICAPD, 9, 3, 30, 4}}},
      {"sums wrap as unsigned 64-bit numbers",
       R"pb(app: APP_LUMBRA pid: 1 [zv.lumbra_stat] {
              scan { origin: APP_QESKAN pid: 1 scanned_files: 18446744073709551615 scanned_bytes: 0 cache_hit_files: 2
                     cured: 0 quarantined: 0 deleted: 0 }
              clients { base: 0 in: 0 out: 0 } })pb",
       {{zv::APP_QESKAN, 1, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zv::scan_increments(parse_stat(c.text)), c.increments);
  }
}

}  // namespace
