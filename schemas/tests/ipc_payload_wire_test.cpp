// Wire edge cases of the configuration-daemon link payloads: required fields
// at any depth, unknown enum numbers kept and written back, oneof members,
// defaults that read without being written, and values at their limits.

#include "wire_cases.hpp"
#include "schemas/disk.pb.h"
#include "schemas/file.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/install.pb.h"
#include "schemas/keyinfo.pb.h"
#include "schemas/local_user.pb.h"
#include "schemas/message.pb.h"
#include "schemas/proxy.pb.h"
#include "schemas/qeagent_appinfo.pb.h"
#include "schemas/qeagent_config.pb.h"
#include "schemas/qeconnection.pb.h"
#include "schemas/remote_user.pb.h"
#include "schemas/support/value_conversions.hpp"
#include "schemas/threat.pb.h"
#include "schemas/update.pb.h"
#include "schemas/uuid.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using schema_test::check_wire_cases;
using schema_test::unhex;
using schema_test::wire_case;

TEST(AgentConfigWire, Cases) {
  const wire_case cases[] = {
      {"empty", "zv.QEAgentConfig", "", true, nullptr},
      {"log without type", "zv.QEAgentConfig", "12 00", false, nullptr},
      {"log with type", "zv.QEAgentConfig", "12 02 08 01", true, nullptr},
      {"actual log without type", "zv.QEAgentConfig", "c2 3e 00", false, nullptr},
      {"fallback with empty log", "zv.QEAgentConfig", "b2 45 02 12 00", false, nullptr},
      {"fallback of fallback with empty log", "zv.QEAgentConfig", "b2 45 05 b2 45 02 12 00", false, nullptr},
      {"fallback of fallback complete", "zv.QEAgentConfig", "b2 45 07 b2 45 04 12 02 08 03", true, nullptr},
      {"log level 0 is unknown", "zv.QEAgentConfig", "08 00", true, nullptr},
      {"log level 6 is unknown", "zv.QEAgentConfig", "08 06", true, nullptr},
      {"mobile mode 3 is unknown", "zv.QEAgentConfig", "58 03", true, nullptr},
      {"managed sections empty", "zv.QEAgentConfig", "ea 3e 00", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(AgentConfigWire, WireLogLevelsOutsideTheEnumReadAsAbsent) {
  for (const char* bytes : {"08 00", "08 06"}) {
    SCOPED_TRACE(bytes);
    zv::QEAgentConfig config;
    ASSERT_TRUE(config.ParseFromString(unhex(bytes)));
    EXPECT_FALSE(config.has_log_level());
    EXPECT_EQ(config.log_level(), zv::LOG_LEVEL_DEBUG);
    EXPECT_EQ(zv::agent_log_level(config.log_level()), 0);  // Debug
  }
  zv::QEAgentConfig config;
  ASSERT_TRUE(config.ParseFromString(unhex("08 05")));
  EXPECT_EQ(zv::agent_log_level(config.log_level()), 4);  // Error
}

TEST(AgentConfigWire, EmptyConfigurationReadsItsDefaults) {
  const zv::QEAgentConfig config;
  EXPECT_EQ(config.log_level(), zv::LOG_LEVEL_DEBUG);
  EXPECT_EQ(config.actual_log().type(), zv::Log::SYSLOG);
  EXPECT_FALSE(config.discovery());
  EXPECT_EQ(config.srv_msg_autoremove(), 0u);
  EXPECT_EQ(config.core_engine_path(), "");
  EXPECT_EQ(config.managed_sections().item_size(), 0);
  EXPECT_FALSE(config.mesh_server());
  EXPECT_EQ(config.mobile_mode(), zv::ON);
  EXPECT_FALSE(config.has_fallback());
  EXPECT_EQ(config.fallback().fallback().log_level(), zv::LOG_LEVEL_DEBUG);
}

// Fields are written in ascending number order: fallback (1110) before the
// key path (1120) and the mesh switch (1130), whatever order they were set in.
TEST(AgentConfigWire, FieldsAreWrittenInNumberOrder) {
  zv::QEAgentConfig config;
  config.set_mesh_server(true);
  config.set_gost_key_path("k");
  config.mutable_fallback();
  EXPECT_EQ(config.SerializeAsString(), unhex("b2 45 00 82 46 01 6b d0 46 01"));

  config.set_log_level(zv::LOG_LEVEL_ERROR);
  config.set_client_socket_path("/s");
  config.mutable_actual_log()->set_type(zv::Log::FILE);
  config.mutable_log()->set_type(zv::Log::STDERR);
  config.set_discovery(true);
  const std::string bytes = config.SerializeAsString();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::uint32_t previous = 0;
  while (const std::uint32_t tag = in.ReadTag()) {
    EXPECT_GT(tag >> 3, previous >> 3);
    previous = tag;
    using WireFormatLite = google::protobuf::internal::WireFormatLite;
    ASSERT_TRUE(WireFormatLite::SkipField(&in, tag));
  }
  EXPECT_EQ(previous >> 3, 1130u);
}

TEST(UpdateWire, Cases) {
  const wire_case cases[] = {
      {"only use_global_system", "zv.UpdateInfo", "08 01", true, nullptr},
      {"without use_global_system", "zv.UpdateInfo", "", false, nullptr},
      {"result without originator", "zv.UpdateInfo", "08 00 1a 06 08 01 10 02 18 00", false, nullptr},
      {"result complete", "zv.UpdateInfo", "08 00 1a 08 08 01 10 02 18 00 38 01", true, nullptr},
      {"result exit code unknown", "zv.UpdateResult", "08 01 10 02 18 27 38 01", false, "08 01 10 02 38 01 18 27"},
      {"result originator unknown", "zv.UpdateResult", "08 01 10 02 18 00 38 0b", false, "08 01 10 02 18 00 38 0b"},
      {"progress complete", "zv.UpdateProgress", "08 03 10 01 28 04", true, nullptr},
      {"progress without attempt", "zv.UpdateProgress", "08 03 28 04", false, nullptr},
      {"progress stage unknown", "zv.UpdateProgress", "08 05 10 01 28 01", false, "10 01 28 01 08 05"},
      {"progress check incomplete", "zv.UpdateProgress", "08 02 10 01 1a 02 08 01 28 01", false, nullptr},
      {"progress download incomplete", "zv.UpdateProgress", "08 03 10 01 22 00 28 01", false, nullptr},
      {"skipped zone without reason", "zv.UpdateProgress", "08 01 10 01 28 01 32 05 0a 03 0a 01 7a", false, nullptr},
      {"skipped zone reason without code", "zv.UpdateProgress", "08 01 10 01 28 01 32 07 0a 05 0a 01 7a 12 00",
       false, nullptr},
      {"skipped zone complete", "zv.UpdateProgress", "08 01 10 01 28 01 32 09 0a 07 0a 01 7a 12 02 08 00", true,
       nullptr},
      {"version without outdated flag", "zv.VersionInfo", "0a 01 31 12 00", false, nullptr},
      {"version complete", "zv.VersionInfo", "0a 01 31 12 00 18 00", true, nullptr},
      {"info with incomplete version", "zv.UpdateInfo", "08 00 aa 01 00", false, nullptr},
      {"base info empty", "zv.BaseInfo", "", true, nullptr},
      {"empty lists write nothing", "zv.UpdatePrepareProgress", "", true, nullptr},
      {"check counters at their limit", "zv.UpdateCheckProgress", "08 ff ff ff ff 0f 10 ff ff ff ff 0f", true,
       nullptr},
  };
  check_wire_cases(cases);
}

TEST(UpdateWire, UnsetEnumsReadTheirFirstValues) {
  zv::UpdateInfo info;
  ASSERT_TRUE(info.ParseFromString(unhex("08 01")));
  EXPECT_TRUE(info.use_global_system());
  EXPECT_FALSE(info.has_last_attempt());
  EXPECT_FALSE(info.has_progress());
  EXPECT_FALSE(info.has_last_success_time());
  EXPECT_EQ(info.progress().stage(), zv::UpdateProgress::PREPARING);
  EXPECT_EQ(info.progress().originator(), zv::APP_CONFIGD);
  EXPECT_EQ(info.last_attempt().exit_code(), zv::EC_OK);
  EXPECT_FALSE(zv::UpdateInfo().use_global_system());  // an absent update_info allows updates
}

TEST(UpdateWire, TimesAndCountersRoundTripAtTheirLimits) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  zv::UpdateInfo info;
  info.set_use_global_system(false);
  info.set_last_success_time(max64);
  info.set_next_update_time(max64);
  info.mutable_base_info()->set_recent_timestamp(max64);
  auto* result = info.mutable_last_attempt();
  result->set_attempt_id(max32);
  result->set_time(max64);
  result->set_exit_code(zv::EC_UNEXPECTED_ERROR);
  result->set_originator(zv::APP_DELLOW);
  auto* progress = info.mutable_progress();
  progress->set_stage(zv::UpdateProgress::DOWNLOADING);
  progress->set_attempt_id(max32);
  progress->set_originator(zv::APP_QEAGENT);
  auto* download = progress->mutable_download();
  download->set_files_to_process(max32);
  download->set_files_processed(max32);
  download->set_bytes_to_process(max32);
  download->set_bytes_processed(max32);
  zv::UpdateInfo back;
  ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(back.last_success_time(), max64);
  EXPECT_EQ(back.next_update_time(), max64);
  EXPECT_EQ(back.base_info().recent_timestamp(), max64);
  EXPECT_EQ(back.last_attempt().time(), max64);
  EXPECT_EQ(back.last_attempt().attempt_id(), max32);
  EXPECT_EQ(back.progress().download().bytes_to_process(), max32);
  EXPECT_EQ(back.progress().download().files_processed(), max32);
  EXPECT_EQ(back.SerializeAsString(), info.SerializeAsString());
}

TEST(AgentAppInfoWire, Cases) {
  const wire_case cases[] = {
      {"without config mode", "zv.QEAgentAppInfo", "", false, nullptr},
      {"config mode only", "zv.QEAgentAppInfo", "50 00", true, nullptr},
      {"config mode unknown", "zv.QEAgentAppInfo", "50 02", false, nullptr},
      {"log record without endpoint", "zv.QEAgentAppInfo", "0a 02 08 01 50 00", false, nullptr},
      {"log record last state wins", "zv.QEAgentAppInfo", "0a 08 08 01 1a 00 28 01 38 01 50 00", true,
       "0a 06 08 01 1a 00 38 01 50 00"},
      {"log error unknown", "zv.QEAgentAppInfo", "0a 06 08 01 1a 00 38 08 50 00", true, nullptr},
      {"last mode wins", "zv.QEAgentAppInfo", "1a 01 61 2a 01 62 50 00", true, "2a 01 62 50 00"},
      {"station without id", "zv.QEAgentAppInfo", "50 00 a2 01 00", false, nullptr},
      {"station with id", "zv.QEAgentAppInfo", "50 01 a2 01 02 0a 00", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(AgentAppInfoWire, OneofMembersClearEachOther) {
  zv::QELog log;
  log.set_connecting(true);
  log.set_paused_ms(150000);
  EXPECT_FALSE(log.has_connecting());
  EXPECT_EQ(log.state_case(), zv::QELog::kPausedMs);
  log.set_error(zv::QE_SERVER_REQUESTED_RECONNECT);
  EXPECT_FALSE(log.has_paused_ms());
  EXPECT_EQ(log.paused_ms(), 0u);
  EXPECT_FALSE(log.connected_ok());
  log.clear_state();
  EXPECT_EQ(log.state_case(), zv::QELog::STATE_NOT_SET);
  EXPECT_EQ(log.error(), zv::QE_NETWORK_ERROR);

  zv::QEAgentAppInfo info;
  info.set_config_mode(zv::CONFIG_MODE_FALLBACK);
  EXPECT_EQ(info.mode_case(), zv::QEAgentAppInfo::MODE_NOT_SET);
  info.set_connecting_with_server("10.0.0.1:2193");
  info.set_accepted_by_server("10.0.0.2:2193");
  EXPECT_FALSE(info.has_connecting_with_server());
  EXPECT_EQ(info.connecting_with_server(), "");
  EXPECT_EQ(info.mode_case(), zv::QEAgentAppInfo::kAcceptedByServer);
  EXPECT_FALSE(info.has_station());
  EXPECT_EQ(info.station().id(), "");
}

TEST(RightsWire, EmptyRightsReadTheirDeclaredDefaults) {
  zv::Rights rights;
  ASSERT_TRUE(rights.ParseFromString(""));
  for (bool granted : {rights.setup_scanner(), rights.stop_orvane(), rights.setup_orvane(), rights.setup_obrenn(),
                       rights.stop_obrenn(), rights.setup_talvid(), rights.stop_talvid()})
    EXPECT_TRUE(granted);
  for (bool granted : {rights.use_mobile_mode(), rights.allow_report(), rights.start_scanner(),
                       rights.start_orvane(), rights.start_obrenn(), rights.start_kestrin(), rights.start_nss(),
                       rights.start_icapd(), rights.start_lotus(), rights.use_lotus_antispam(),
                       rights.use_pirrel_antispam(), rights.use_pirrel_milter(), rights.use_pirrel_spamd(),
                       rights.use_pirrel_rspamd(), rights.use_input_divert(), rights.start_kerio_control(),
                       rights.start_kerio_connect(), rights.start_talvid()})
    EXPECT_FALSE(granted);
  // A field set to its default is written.
  rights.set_setup_scanner(true);
  EXPECT_EQ(rights.SerializeAsString(), unhex("58 01"));
}

TEST(InstallWire, Cases) {
  const wire_case cases[] = {
      {"item complete", "zv.InstallItem", "0a 01 61 12 01 62", true, nullptr},
      {"item of empty paths", "zv.InstallItem", "0a 00 12 00", true, nullptr},
      {"item without destination", "zv.InstallItem", "0a 01 61", false, nullptr},
      {"item without source", "zv.InstallItem", "12 01 62", false, nullptr},
      {"request empty", "zv.InstallRequest", "", true, nullptr},
      {"request with incomplete item", "zv.InstallRequest", "0a 03 0a 01 61", false, nullptr},
      {"request of unchanged files only", "zv.InstallRequest", "1a 01 61 1a 01 62", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(DiskWire, Cases) {
  const wire_case cases[] = {
      {"five required fields, no partitions", "zv.Disk", "0a 01 64 10 01 18 02 20 03 28 04", true, nullptr},
      {"without size", "zv.Disk", "0a 01 64 10 01 18 02 20 03", false, nullptr},
      {"without heads", "zv.Disk", "0a 01 64 10 01 20 03 28 04", false, nullptr},
      {"sector size 512 set explicitly", "zv.Disk", "0a 01 64 10 01 18 02 20 03 28 04 48 80 04", true, nullptr},
      {"partition without offset", "zv.Disk", "0a 01 64 10 01 18 02 20 03 28 04 42 02 0a 00", false, nullptr},
      {"partition mount point not UTF-8", "zv.Disk", "0a 01 64 10 01 18 02 20 03 28 04 42 08 0a 00 10 00 1a 02 ff fe",
       true, nullptr},
      {"label not UTF-8", "zv.Disk", "0a 01 64 10 01 18 02 20 03 28 04 3a 02 c3 28", true, nullptr},
      {"partition alone without device", "zv.Partition", "10 00", false, nullptr},
  };
  check_wire_cases(cases);

  zv::Disk disk;
  EXPECT_EQ(disk.sector_size(), 512u);
  EXPECT_FALSE(disk.has_sector_size());
  disk.set_sector_size(512);
  EXPECT_TRUE(disk.has_sector_size());
}

TEST(FileStatWire, Cases) {
  const wire_case cases[] = {
      {"device and inode only", "zv.FileStat", "08 01 10 02", true, nullptr},
      {"without inode", "zv.FileStat", "08 01", false, nullptr},
      {"xattr without value", "zv.FileStat", "08 01 10 02 a2 06 03 0a 01 6e", false, nullptr},
      {"xattr with binary value", "zv.FileStat", "08 01 10 02 a2 06 06 0a 01 6e 12 01 00", true, nullptr},
      {"finder info not UTF-8", "zv.FileStat", "08 00 10 00 aa 01 02 ff 00", true, nullptr},
  };
  check_wire_cases(cases);
  zv::FileStat stat;
  stat.set_dev(1);
  stat.set_ino(2);
  EXPECT_EQ(stat.SerializeAsString(), unhex("08 01 10 02"));
}

TEST(XAttrWire, Cases) {
  const wire_case cases[] = {
      {"name and value", "zv.XAttr", "0a 01 6e 12 02 00 ff", true, nullptr},
      {"empty name and value", "zv.XAttr", "0a 00 12 00", true, nullptr},
      {"without value", "zv.XAttr", "0a 01 6e", false, nullptr},
      {"without name", "zv.XAttr", "12 00", false, nullptr},
  };
  check_wire_cases(cases);
}

TEST(MessageWire, Cases) {
  const wire_case cases[] = {
      {"time 0 is written", "zv.Message", "08 00 12 00", true, nullptr},
      {"without text", "zv.Message", "08 00", false, nullptr},
      {"without time", "zv.Message", "12 02 68 69", false, nullptr},
      {"time at its limit", "zv.Message", "08 ff ff ff ff ff ff ff ff ff 01 12 00", true, nullptr},
      {"logo bytes", "zv.Message", "08 01 12 00 2a 03 42 4d 00", true, nullptr},
      {"every field", "zv.Message", "08 01 12 01 6d 1a 01 75 22 01 74 2a 00 32 01 6c 3a 01 6b", true, nullptr},
  };
  check_wire_cases(cases);
  zv::Message message;
  message.set_acquisition_time(0);
  message.set_message("");
  EXPECT_EQ(message.SerializeAsString(), unhex("08 00 12 00"));
}

TEST(ProxyWire, Cases) {
  const wire_case cases[] = {
      {"without type", "zv.Proxy", "", false, nullptr},
      {"no proxy", "zv.Proxy", "08 00", true, nullptr},
      {"type unknown", "zv.Proxy", "08 02", false, nullptr},
      {"http with credentials", "zv.Proxy", "08 01 12 01 68 18 50 22 01 75 2a 01 70", true, nullptr},
      {"port without type", "zv.Proxy", "18 50", false, nullptr},
  };
  check_wire_cases(cases);
  EXPECT_TRUE(zv::Proxy_Type_IsValid(0));
  EXPECT_TRUE(zv::Proxy_Type_IsValid(1));
  EXPECT_FALSE(zv::Proxy_Type_IsValid(2));
  EXPECT_FALSE(zv::Proxy_Type_IsValid(-1));
}

TEST(SmallRecordsWire, Cases) {
  const wire_case cases[] = {
      {"uuid without time stamp", "zv.UUID", "0a 00", false, nullptr},
      {"uuid complete", "zv.UUID", "0a 00 10 00", true, nullptr},
      {"local user empty", "zv.LocalUser", "", true, nullptr},
      {"local user negative uid", "zv.LocalUser", "10 ff ff ff ff ff ff ff ff ff 01", true, nullptr},
      {"remote user empty", "zv.RemoteUser", "", true, nullptr},
      {"connection order empty", "zv.QEConnection", "", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(ThreatWire, Cases) {
  const wire_case cases[] = {
      {"detection time only", "zv.FileThreat", "10 01", true, nullptr},
      {"without detection time", "zv.FileThreat", "", false, nullptr},
      {"event without origin pid", "zv.FileThreat", "10 01 a2 01 06 08 01 10 01 18 01", false, nullptr},
      {"event complete", "zv.FileThreat", "10 01 a2 01 08 08 01 10 01 18 01 20 01", true, nullptr},
      {"event result without code", "zv.FileThreat", "10 01 a2 01 0a 08 01 10 01 18 01 20 01 2a 00", false, nullptr},
      {"event of unknown number", "zv.FileThreat", "10 01 a2 01 08 08 07 10 01 18 01 20 01", false,
       "10 01 a2 01 08 10 01 18 01 20 01 08 07"},
      {"event report without object", "zv.FileThreat", "10 01 a2 01 0a 08 01 10 01 18 01 20 01 52 00", false,
       nullptr},
      {"empty remote user", "zv.FileThreat", "10 01 52 00", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(IncidentWire, Cases) {
  const wire_case cases[] = {
      {"origin and pid only", "zv.NetIncident", "08 01 10 01", true, nullptr},
      {"without pid", "zv.NetIncident", "08 01", false, nullptr},
      {"origin unknown", "zv.NetIncident", "08 0b 10 01", false, "10 01 08 0b"},
      {"connection block", "zv.NetIncident", "08 01 10 01 52 00", true, nullptr},
      {"http block without bytes passed", "zv.NetIncident", "08 01 10 01 5a 05 0a 01 75 10 01", false, nullptr},
      {"http block complete", "zv.NetIncident", "08 01 10 01 5a 07 0a 01 75 10 01 18 00", true, nullptr},
      {"http block last reason wins", "zv.NetIncident",
       "08 01 10 01 5a 0e 0a 01 75 10 01 18 00 50 03 5a 03 0a 01 61", true,
       "08 01 10 01 5a 0c 0a 01 75 10 01 18 00 5a 03 0a 01 61"},
      {"http block direction unknown", "zv.HttpBlock", "0a 01 75 10 03 18 00", false, "0a 01 75 18 00 10 03"},
      {"source endpoint without port", "zv.NetIncident", "08 01 10 01 22 04 12 02 0a 00", false, nullptr},
      {"last incident member wins", "zv.NetIncident", "08 01 10 01 62 00 5a 07 0a 01 75 10 01 18 00", true,
       "08 01 10 01 5a 07 0a 01 75 10 01 18 00"},
      {"mail report without object", "zv.NetIncident", "08 01 10 01 62 04 2a 02 0a 00", false, nullptr},
      {"mail socket without address", "zv.MailIncident", "0a 02 10 19", false, nullptr},
      {"mail url categories packed with unknown", "zv.MailIncident", "32 04 0a 02 03 12", true, "32 04 08 03 08 12"},
      {"mail action unknown", "zv.MailIncident", "a0 01 07", true, nullptr},
      {"bytes passed over at its limit", "zv.HttpBlock", "0a 00 10 02 18 ff ff ff ff ff ff ff ff ff 01", true,
       nullptr},
  };
  check_wire_cases(cases);
}

TEST(IncidentWire, OneofMembersClearEachOther) {
  zv::NetIncident incident;
  incident.mutable_mail_incident()->set_message_id("<id@example>");
  EXPECT_EQ(incident.incident_case(), zv::NetIncident::kMailIncident);
  incident.mutable_http_block()->set_url("http://example/");
  EXPECT_FALSE(incident.has_mail_incident());
  EXPECT_EQ(incident.incident_case(), zv::NetIncident::kHttpBlock);
  EXPECT_EQ(incident.mail_incident().message_id(), "");  // the default instance

  zv::HttpBlock& block = *incident.mutable_http_block();
  EXPECT_EQ(block.reason_case(), zv::HttpBlock::REASON_NOT_SET);
  block.set_category(zv::UC_GAMBLING);
  block.mutable_report()->set_object("a");
  EXPECT_FALSE(block.has_category());
  EXPECT_EQ(block.reason_case(), zv::HttpBlock::kReport);

  zv::MailIncident mail;
  mail.mutable_viruses();
  mail.mutable_spam();
  EXPECT_EQ(mail.reason_case(), zv::MailIncident::kSpam);
  EXPECT_EQ(mail.viruses().scan_report_size(), 0);
  EXPECT_FALSE(mail.has_action());
  EXPECT_EQ(mail.action(), zv::MailIncident::REPACKED);
}

}  // namespace
