// Bytes encoded by protoc for the local link messages parse and serialize back
// unchanged, and the messages the agent builds give exactly those bytes.

#include "golden_samples.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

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
};

TEST(LocalLinkGolden, ProtocBytesParseAndSerializeBackUnchanged) { schema_test::check_golden_samples(samples); }

TEST(LocalLinkGolden, EveryMessageOfTheFilesHasASample) {
  schema_test::check_every_message_sampled(samples,
                                           {"configd_qeagent_ipc.proto", "qeagent_client_ipc.proto", "kv_appstat.proto"});
}

TEST(LocalLinkGolden, FirstConfigurationRequestIsTwoBytes) {
  EXPECT_EQ(protoc_encode("zv.QEAgent2ConfigdMessage", "tag: GET_CONFIG_REQUEST"), unhex("08 01"));
  zv::QEAgent2ConfigdMessage request;
  request.set_tag(zv::QEAgent2ConfigdMessage::GET_CONFIG_REQUEST);
  EXPECT_EQ(request.SerializeAsString(), unhex("08 01"));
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
