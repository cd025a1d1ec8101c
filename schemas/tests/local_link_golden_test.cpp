// Bytes encoded by protoc for the local link messages parse and serialize back
// unchanged, and the messages the agent builds give exactly those bytes.

#include "golden_samples.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

using schema_test::protoc_encode;
using schema_test::sample;
using schema_test::unhex;

const sample samples[] = {
    // Agent to configuration daemon, one sample per tag the agent sends.
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: GET_CONFIG_REQUEST)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: GET_LUMBRA_REQUEST uid: 4294967295)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: MY_INFO_NOTIFICATION config_revision: 0
                                      info { config_mode: CONFIG_MODE_FALLBACK station { id: "st-1" } })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: QESKAN_NOTIFICATION)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: QESKAN_NOTIFICATION error { code: EC_SCAN_LIMIT_REACHED })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: RELOAD_REQUEST app: APP_TALVID)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: CONNECT_TO_QE_RESPONSE error { code: EC_INVALID_ARGUMENT what: "w" })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: DISCONNECT_FROM_QE_RESPONSE)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: PUT_QE_CONFIG_RESPONSE)pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: QE_CONFIG_NOTIFICATION
                                      lexmap { option { key: "Korvel" map { option { key: "A" value { item: "1" } } } } })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: QE_RIGHTS_NOTIFICATION rights { start_scanner: true setup_scanner: false })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: UPDATE_PROGRESS_NOTIFICATION progress { files_to_process: 2 files_processed: 1
                                      bytes_to_process: 4294967295 bytes_processed: 0 current_file: "base.zvd" })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: UPDATE_ERROR_NOTIFICATION error { code: EC_NO_UPDATE_SERVERS })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: INSTALL_UPDATES_REQUEST
                                      install { to_place { source: "/c/a" destination: "/b/a" } to_remove: "/b/old" })pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: PARSE_INI_REQUEST ini: "[Korvel]\nA = 1\n")pb"},
    {"zv.QEAgent2ConfigdMessage", R"pb(tag: CCONTROL_START_REQUEST app: APP_DELLOW)pb"},
    // Configuration daemon to agent.
    {"zv.Configd2QEAgentMessage", R"pb(tag: GET_CONFIG_RESPONSE config_revision: 4294967295
                                      config { log_level: LOG_LEVEL_DEBUG log { type: STDERR } })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: GET_LUMBRA_RESPONSE socket_path: "/var/run/lumbra.sock")pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: GET_LUMBRA_RESPONSE error { code: EC_NO_SUCH_ENTRY })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: CONNECT_TO_QE_REQUEST qe_data { server: "srv:2193" newbie: true })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: DISCONNECT_FROM_QE_REQUEST uid: 0)pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: PUT_QE_CONFIG_REQUEST lexmap { option { key: "k" } })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: UPDATE_NOTIFICATION update_info { use_global_system: false })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: APPINFO_NOTIFICATION appinfo { app: APP_KORVEL pid: 10 }
                                      appinfo { app: APP_LUMBRA pid: -1 exit_code: EC_APP_TERMINATED })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: STAT_NOTIFICATION stat { app: APP_SARVEL pid: 7 })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: INCIDENTS_NOTIFICATION incident { origin: APP_PIRREL origin_pid: 3 })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: THREATS_NOTIFICATION threat { detection_time: 1 } threat { detection_time: 2 })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: INSTALL_UPDATES_RESPONSE)pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: PARSE_INI_RESPONSE lexmap {})pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: PARSE_INI_RESPONSE error { code: EC_INVALID_OPTION_VALUE what: "line 2" })pb"},
    {"zv.Configd2QEAgentMessage", R"pb(tag: CCONTROL_STOP_RESPONSE)pb"},
    // Local clients.
    {"qe.Notification", R"pb(uuid: "u1" server: "srv" subject: "s" body: "b" type: QE_ALERT_INFECTION
                            timestamp: 18446744073709551615 station_id: "id" station_name: "n" station_ip: "10.0.0.1"
                            is_read: false)pb"},
    {"qe.NotificationSorting", R"pb(field: SORT_TIMESTAMP order: SORT_DESCENDING)pb"},
    {"qe.NotificationFilter", R"pb(servers: "a" servers: "b" stations: "n" types: QE_ALERT_TYPE_NONE
                                  types: QE_ALERT_ALERT_TYPE_LAST from_timestamp: 0 to_timestamp: 18446744073709551615)pb"},
    {"qe.ClientMessage", R"pb(tag: SUBSCRIBE_TO_SHOW_NOTIFICATIONS)pb"},
    {"qe.ClientMessage", R"pb(tag: LOAD_NOTIFICATIONS serial: 18446744073709551615 filter {} limit: 0
                             notification_gt { uuid: "u" server: "" subject: "" body: "" type: QE_ALERT_EPIDEMIC
                                               timestamp: 5 station_id: "" station_name: "" station_ip: "" is_read: true }
                             sorting { field: SORT_IS_READ order: SORT_ASCENDING }
                             sorting { field: SORT_SERVER order: SORT_DESCENDING })pb"},
    {"qe.ClientMessage", R"pb(tag: REMOVE_NOTIFICATIONS uuids: "a" uuids: "b")pb"},
    {"qe.ClientMessage", R"pb(tag: SUBSCRIBE_TO_ADMIN_MESSAGES)pb"},
    {"qe.ServerMessage", R"pb(tag: SHOW_NOTIFICATIONS_INFO show_notification: false)pb"},
    {"qe.ServerMessage", R"pb(tag: NOTIFICATIONS_LOADED serial: 1
                             notifications { uuid: "u" server: "s" subject: "" body: "" type: QE_ALERT_HIPS_EVENT
                                             timestamp: 0 station_id: "" station_name: "" station_ip: "" is_read: false })pb"},
    {"qe.ServerMessage", R"pb(tag: GET_SERVERS_RESPONSE serial: 2 error { code: EC_INVALID_STATE })pb"},
    {"qe.ServerMessage", R"pb(tag: GET_STATIONS_RESPONSE serial: 3 stations: "n1" stations: "n2")pb"},
    {"qe.ServerMessage", R"pb(tag: NOTIFICATIONS_ALARM)pb"},
    {"qe.ServerMessage", R"pb(tag: ADMIN_MESSAGES admin_messages { acquisition_time: 1 message: "Hello" })pb"},
    {"qe.ServerMessage", R"pb(tag: GET_SERVERS_RESPONSE serial: 4 servers: "a" servers: "b")pb"},
    // Scanning engine statistics.
    {"zv.KVQueueStat", R"pb(queue: LOW base: 18446744073709551615 in: 0 out: 1)pb"},
    {"zv.KVError", R"pb(code: KV_FILE_NOT_FOUND path: "/tmp/\xff\xfe")pb"},
    {"zv.KVClientStat", R"pb(base: 0 in: 0 out: 0)pb"},
    {"zv.KVAppStat", R"pb(qstat { queue: HIGH base: 1 in: 2 out: 3 } qstat { queue: MEDIUM base: 0 in: 0 out: 0 }
                         error { code: KV_FILE_NOT_FOUND path: "" } nclients { base: 1 in: 1 out: 1 })pb"},
    // Scanning service.
    {"lm.ActionSet", R"pb(on_known_virus: FILE_ACTION_CURE on_incurable: FILE_ACTION_QUARANTINE
                         on_suspicious: FILE_ACTION_DELETE on_adware: FILE_ACTION_IGNORE on_dialers: FILE_ACTION_REPORT
                         on_jokes: FILE_ACTION_IGNORE on_riskware: FILE_ACTION_CURE on_hacktools: FILE_ACTION_DELETE)pb"},
    {"lm.ScanRequest", R"pb(included_path: "/home\xff" included_path: "/tmp" excluded_path: "/proc"
                           boot_dev_path: "/dev/sda" scan_processes: true follow_symlinks: false min_size_to_scan: 0
                           max_size_to_scan: 18446744073709551615 origin: APP_QESKAN origin_pid: 4294967295
                           comment: "daily" scan_timeout_ms: 0 heuristic_analysis: false shell_trace: true
                           packer_max_level: 8 archive_max_level: 0 mail_max_level: 4294967295
                           container_max_level: 1 max_compression_ratio: 500 max_size_to_extract: 1)pb"},
    {"lm.ScanInfoOptions", R"pb(progress_interval_ms: 3000 report_clean: true report_errors: true report_threats: true)pb"},
    {"lm.ScanDetails", R"pb(origin: APP_QESKAN origin_pid: 1 origin_uid: 0 enqueue_time: 18446744073709551615
                           comment: "c")pb"},
    {"lm.ScanProgress", R"pb(traverse_done: false files_to_scan: 10 files_scanned: 3 scanning_now: "/a\xfe")pb"},
    {"lm.ScanResult", R"pb(stop_time: 1 final_status: EC_SCAN_LIMIT_REACHED)pb"},
    {"lm.ScanInfoReport", R"pb(scanreport { object: "/eicar" } threat_id: -1)pb"},
    {"lm.ScanInfo", R"pb(task_id: 4294967295 state: SCAN_STATE_FINISHED
                        details { origin: APP_QESKAN origin_pid: 2 origin_uid: 3 enqueue_time: 4 }
                        result { stop_time: 5 final_status: EC_OK }
                        progress { traverse_done: true files_to_scan: 1 files_scanned: 1 }
                        report { scanreport { object: "/a" } } report { scanreport { object: "/b" } threat_id: 9 })pb"},
    {"lm.FlowOptions", R"pb(option_set: 1 actions { on_jokes: FILE_ACTION_DELETE } scan_timeout_ms: 0
                           heuristic_analysis: true packer_max_level: 0 archive_max_level: 8 mail_max_level: 0
                           container_max_level: 0 max_compression_ratio: 0)pb"},
    {"lm.FlowPath", R"pb(path: "/f" option_set: 1 ask_id: 2)pb"},
    {"lm.ProxyOptions", R"pb(scan_timeout_ms: 30000 heuristic_analysis: false archive_max_level: 3)pb"},
    {"lm.Handlers", R"pb(cure: true quarantine: false delete: true restore_qentry: true discovery: false
                        update_qentry: true)pb"},
    {"lm.DirEntry", R"pb(name: "\x00\xff" type: DE_LINK_TO_FILE can_read: true)pb"},
    {"lm.QEntryId", R"pb(file_id: -9223372036854775808 entry_id: "e" chunk_id: "\x01")pb"},
    {"lm.ClientMessage", R"pb(tag: START_SCAN_REQUEST serial: 1
                             scan_request { included_path: "/" origin: APP_QESKAN origin_pid: 42 })pb"},
    {"lm.ClientMessage", R"pb(tag: INTERRUPT_SCAN_REQUEST task_id: 7)pb"},
    {"lm.ClientMessage", R"pb(tag: SUBSCRIBE_TO_SCAN_INFO
                             info_options { progress_interval_ms: 3000 report_clean: true report_errors: true
                                            report_threats: true })pb"},
    {"lm.ClientMessage", R"pb(tag: SUBSCRIBE_TO_THREATS)pb"},
    {"lm.ClientMessage", R"pb(tag: THREAT_OP_REQUEST serial: 3 threat_id: 9223372036854775807 op: THREAT_OP_CURE_OR_DELETE
                             origin: APP_QESKAN pid: 42)pb"},
    {"lm.ClientMessage", R"pb(tag: OPEN_FLOW flow_options { option_set: 1 } flow_options {}
                             flow_path { path: "/x" ask_id: 1 } token: "t" shell_trace: true)pb"},
    {"lm.ClientMessage", R"pb(tag: REGISTER_HANDLERS_REQUEST handlers { cure: true } hpath: "/q" hpath: "/r")pb"},
    {"lm.ClientMessage", R"pb(tag: QUARANTINE_OP_REQUEST qpath: "/q1" q_op: QENTRY_ACTION_RESCAN file_id: -2
                             history_id: 5 restore_path: "/r" path: "/p" proxy_options {}
                             scan_report { object: "o" } error { code: EC_OK })pb"},
    {"lm.ClientMessage", R"pb(tag: HANDLE_UPDATE_QENTRY_RESPONSE serial: 4
                             qentry { entry_id: "e" restore_path: "/r" creation_time: 1 report { object: "o" }
                                      stat { dev: 1 ino: 2 } })pb"},
    {"lm.ServerMessage", R"pb(tag: START_SCAN_RESPONSE serial: 1 task_id: 3)pb"},
    {"lm.ServerMessage", R"pb(tag: START_SCAN_RESPONSE serial: 2 error { code: EC_INVALID_STATE what: "busy" })pb"},
    {"lm.ServerMessage", R"pb(tag: INTERRUPT_SCAN_RESPONSE task_id: 3 error { code: EC_INVALID_ARGUMENT })pb"},
    {"lm.ServerMessage", R"pb(tag: SCAN_INFO_NOTIFICATION info { task_id: 3 state: SCAN_STATE_RUNNING }
                             info { task_id: 4 state: SCAN_STATE_PENDING })pb"},
    {"lm.ServerMessage", R"pb(tag: LIST_DIR_RESPONSE direntry { name: "a" type: DE_DIR } direntry { name: "b" type: DE_FILE })pb"},
    {"lm.ServerMessage", R"pb(tag: THREATS_SUBSCRIBED dbpath: "/var/db/threats.sqlite" history_id: 0)pb"},
    {"lm.ServerMessage", R"pb(tag: THREATS_NOTIFICATION history_id: 9223372036854775807)pb"},
    {"lm.ServerMessage", R"pb(tag: THREATS_OP_RESPONSE serial: 3 op: THREAT_OP_IGNORE)pb"},
    {"lm.ServerMessage", R"pb(tag: ENUMERATE_DISKS_RESPONSE
                             disks { dev_path: "/dev/sda" cylinders: 1 heads: 2 sectors: 3 size: 4 })pb"},
    {"lm.ServerMessage", R"pb(tag: HANDLE_CURE_REQUEST serial: 5 threat_id: 1 qpath: "/a" q_op: QENTRY_ACTION_CURE
                             qentry_ids { file_id: 1 entry_id: "e" chunk_id: "" } allow: 1 allow: 2 deny: 3
                             path: "/p" scan_report { object: "o" } stat { dev: 1 ino: 2 } restore_path: "/r"
                             restore_dir_stat { dev: 3 ino: 4 } site: "s" site: "\xff")pb"},
    {"lm.ServerMessage", R"pb(tag: QUARANTINE_NOTIFICATION
                             qentry { entry_id: "e" restore_path: "/r" creation_time: 1 report { object: "o" }
                                      stat { dev: 1 ino: 2 } })pb"},
};

TEST(LocalLinkGolden, ProtocBytesParseAndSerializeBackUnchanged) { schema_test::check_golden_samples(samples); }

TEST(LocalLinkGolden, EveryMessageOfTheFilesHasASample) {
  schema_test::check_every_message_sampled(samples,
                                           {"configd_qeagent_ipc.proto", "qeagent_client_ipc.proto", "kv_appstat.proto",
                                            "lumbra_client_ipc.proto"});
}

TEST(LocalLinkGolden, FirstConfigurationRequestIsTwoBytes) {
  EXPECT_EQ(protoc_encode("zv.QEAgent2ConfigdMessage", "tag: GET_CONFIG_REQUEST"), unhex("08 01"));
  zv::QEAgent2ConfigdMessage request;
  request.set_tag(zv::QEAgent2ConfigdMessage::GET_CONFIG_REQUEST);
  EXPECT_EQ(request.SerializeAsString(), unhex("08 01"));
}

// Exact bytes of the scanning service's messages, from protoc and from the
// generated classes alike.
TEST(LocalLinkGolden, ScanningServiceBytes) {
  lm::Handlers handlers;
  handlers.set_cure(true);
  handlers.set_update_qentry(true);
  EXPECT_EQ(protoc_encode("lm.Handlers", "cure: true update_qentry: true"), unhex("08 01 58 01"));
  EXPECT_EQ(handlers.SerializeAsString(), unhex("08 01 58 01"));

  // Not packed: each element is its own field 20.
  lm::ServerMessage server;
  server.set_tag(lm::ServerMessage::THREATS_ALARM);
  server.add_allow(1);
  server.add_allow(2);
  EXPECT_EQ(protoc_encode("lm.ServerMessage", "tag: THREATS_ALARM allow: 1 allow: 2"), unhex("08 09 a0 01 01 a0 01 02"));
  EXPECT_EQ(server.SerializeAsString(), unhex("08 09 a0 01 01 a0 01 02"));

  EXPECT_EQ(protoc_encode("lm.ActionSet", ""), "");
  EXPECT_EQ(lm::ActionSet().SerializeAsString(), "");
  EXPECT_EQ(protoc_encode("lm.FlowOptions", ""), "");
  EXPECT_EQ(lm::FlowOptions().SerializeAsString(), "");
  EXPECT_EQ(protoc_encode("lm.ProxyOptions", ""), "");
  EXPECT_EQ(lm::ProxyOptions().SerializeAsString(), "");

  // The same bytes parse back and are written again unchanged.
  const std::pair<const char*, const char*> written[] = {
      {"lm.Handlers", "08 01 58 01"}, {"lm.ServerMessage", "08 09 a0 01 01 a0 01 02"}, {"lm.ActionSet", ""},
      {"lm.FlowOptions", ""},         {"lm.ProxyOptions", ""},
  };
  for (const auto& [type, hex] : written) {
    auto message = schema_test::make(type);
    ASSERT_TRUE(message->ParseFromString(unhex(hex))) << type;
    EXPECT_EQ(message->SerializeAsString(), unhex(hex)) << type;
  }

  // A default that is set explicitly is written.
  lm::FlowOptions flow;
  flow.set_scan_timeout_ms(30000);
  EXPECT_EQ(flow.SerializeAsString(), protoc_encode("lm.FlowOptions", "scan_timeout_ms: 30000"));
  EXPECT_EQ(flow.SerializeAsString(), unhex("f0 01 b0 ea 01"));
}

// What the agent sends first on every connection.
TEST(LocalLinkGolden, ScanInfoSubscriptionBytes) {
  lm::ClientMessage message;
  message.set_tag(lm::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
  auto* options = message.mutable_info_options();
  options->set_progress_interval_ms(3000);
  options->set_report_clean(true);
  options->set_report_errors(true);
  options->set_report_threats(true);
  EXPECT_EQ(message.SerializeAsString(),
            protoc_encode("lm.ClientMessage", "tag: SUBSCRIBE_TO_SCAN_INFO info_options { progress_interval_ms: 3000 "
                                              "report_clean: true report_errors: true report_threats: true }"));
  EXPECT_EQ(message.SerializeAsString(), unhex("08 03 2a 09 08 b8 17 18 01 20 01 28 01"));
}

// A revision of 0 is still written, so the daemon sees that none was applied.
TEST(LocalLinkGolden, InfoNotificationWritesRevisionZero) {
  zv::QEAgent2ConfigdMessage message;
  message.set_tag(zv::QEAgent2ConfigdMessage::MY_INFO_NOTIFICATION);
  message.set_config_revision(0);
  message.mutable_info()->set_config_mode(zv::CONFIG_MODE_FALLBACK);
  EXPECT_EQ(message.SerializeAsString(),
            protoc_encode("zv.QEAgent2ConfigdMessage",
                          "tag: MY_INFO_NOTIFICATION config_revision: 0 info { config_mode: CONFIG_MODE_FALLBACK }"));
}

// The engine's counters travel inside a daemon's statistics notification; the
// agent reads them through the extension without naming its file anywhere else.
TEST(LocalLinkGolden, StatisticsNotificationCarriesEngineCounters) {
  const std::string bytes = protoc_encode("zv.Configd2QEAgentMessage", R"pb(
      tag: STAT_NOTIFICATION
      stat {
        app: APP_KORVEL pid: 12
        [zv.kv_stat] { error { code: KV_FILE_NOT_FOUND path: "/a\xff" } error { code: KV_FILE_NOT_FOUND path: "/b" }
                       nclients { base: 1 in: 2 out: 3 } }
      }
      stat { app: APP_LUMBRA pid: 13 })pb",
                                          {"configd_qeagent_ipc.proto", "kv_appstat.proto"});
  zv::Configd2QEAgentMessage message;
  ASSERT_TRUE(message.ParseFromString(bytes));
  ASSERT_EQ(message.stat_size(), 2);
  ASSERT_TRUE(message.stat(0).HasExtension(zv::kv_stat));
  const zv::KVAppStat& stat = message.stat(0).GetExtension(zv::kv_stat);
  ASSERT_EQ(stat.error_size(), 2);
  EXPECT_EQ(stat.error(0).path(), std::string("/a\xff"));
  EXPECT_EQ(stat.nclients().out(), 3u);
  EXPECT_FALSE(message.stat(1).HasExtension(zv::kv_stat));
  EXPECT_EQ(message.stat(1).GetExtension(zv::kv_stat).error_size(), 0);
  EXPECT_TRUE(message.stat(0).GetReflection()->GetUnknownFields(message.stat(0)).empty());
  EXPECT_EQ(message.SerializeAsString(), bytes);
}

}  // namespace
