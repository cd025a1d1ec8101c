// Bytes encoded by protoc for a sample of every message of the link payload
// schemas parse and serialize back unchanged; times and counters at their limits.

#include "golden_samples.hpp"

#include <gtest/gtest.h>

namespace {

using schema_test::sample;

const sample samples[] = {
    {"zv.Rights", R"pb(use_mobile_mode: false start_scanner: true setup_scanner: true stop_orvane: false
                      use_input_divert: true stop_talvid: true)pb"},
    {"zv.QEConnection", R"pb(server: "srv.example:2193" certificate: "-----BEGIN CERTIFICATE-----\n" login: "st-1"
                           password: "p" compress: true encrypt: false newbie: true group_id: "g" rate_id: "r"
                           wrong_public_key: true without_public_key: false)pb"},
    {"zv.InstallItem", R"pb(source: "/var/cache/update/a.lzma" destination: "/opt/zv/lib/a")pb"},
    {"zv.InstallRequest", R"pb(to_place { source: "/c/update/timestamp" destination: "/bases/timestamp" }
                             to_remove: "/opt/zv/old" up_to_date: "/opt/zv/same" up_to_date: "/opt/zv/same2")pb"},
    {"zv.XAttr", R"pb(name: "user.x" value: "\x00\xff")pb"},
    {"zv.FileStat", R"pb(dev: 18446744073709551615 ino: 2 size: 3 uid: 4294967295 gid: 5 mode: 33188
                       mtime: 18446744073709551615 ctime: 7 rsrc_size: 8 finder_info: "\x01" ext_finder_info: "\x02"
                       uchg: true volume_name: "Disk" volume_root: "/" xattr { name: "a" value: "" })pb"},
    {"zv.Partition", R"pb(dev_path: "/dev/sda1" offset: 2048 mount_point: "/\xff" label: "\xc3\x28")pb"},
    {"zv.Disk", R"pb(dev_path: "/dev/sda" cylinders: 4294967295 heads: 255 sectors: 63 size: 18446744073709551615
                   mount_point: "/" label: "L" partitions { dev_path: "/dev/sda1" offset: 0 } sector_size: 4096)pb"},
    {"zv.UUID", R"pb(uuid: "6f1c2e4a-0000-4000-8000-000000000000" timestamp: 18446744073709551615)pb"},
    {"zv.LocalUser", R"pb(name: "root" uid: -1)pb"},
    {"zv.RemoteUser", R"pb(ip: "fe80::1" user: "alice" domain: "CORP")pb"},
    {"zv.Message", R"pb(acquisition_time: 18446744073709551615 message: "Hello" logotype_url: "" logotype_text: "t"
                      logotype_bmp_file: "BM\x00" link_url: "http://l" link_text: "l")pb"},
    {"zv.Proxy", R"pb(type: PROXY_TYPE_HTTP host: "proxy" port: 3128 user: "u" password: "p")pb"},
    {"zv.UpdatePrepareProgress", R"pb(skipped_zones { zone_name: "z" reason { code: EC_NO_ZONE_IN_CLOUD what: "w" } })pb"},
    {"zv.UpdateCheckProgress", R"pb(bytes_to_check: 4294967295 bytes_checked: 4294967295)pb"},
    {"zv.UpdateDownloadProgress", R"pb(files_to_process: 4294967295 files_processed: 4294967295
                                     bytes_to_process: 4294967295 bytes_processed: 0 current_file: "f")pb"},
    {"zv.UpdateProgress", R"pb(stage: INSTALLING attempt_id: 4294967295 check { bytes_to_check: 1 bytes_checked: 0 }
                             download { files_to_process: 1 files_processed: 1 bytes_to_process: 1 bytes_processed: 1 }
                             originator: APP_UPDATE prepare {})pb"},
    {"zv.UpdateResult", R"pb(attempt_id: 1 time: 18446744073709551615 exit_code: EC_NO_UPDATE_SERVERS
                           updated_files: "a" removed_files: "b" up_to_date_files: "c" originator: APP_QEAGENT
                           exit_what: "none")pb"},
    {"zv.BaseInfo", R"pb(recent_timestamp: 18446744073709551615)pb"},
    {"zv.VersionInfo", R"pb(version: "12.0" news_url: "http://news" current_version_outdated: true)pb"},
    {"zv.UpdateInfo", R"pb(use_global_system: true last_success_time: 18446744073709551615
                         last_attempt { attempt_id: 0 time: 0 exit_code: EC_OK originator: APP_CONFIGD }
                         progress { stage: PREPARING attempt_id: 0 originator: APP_CONFIGD }
                         next_update_time: 18446744073709551615 base_info {}
                         version_info { version: "" news_url: "" current_version_outdated: false })pb"},
    {"zv.FileEvent", R"pb(event: WAS_RECAPTURED event_time: 18446744073709551615 origin: APP_LUMBRA
                        origin_pid: 4294967295 result { code: EC_CAN_NOT_BE_CURED what: "no" }
                        report { object: "/a" virus { type: KV_KNOWN_VIRUS name: "EICAR" } } neutralized: true
                        locked: true)pb"},
    {"zv.FileThreat", R"pb(detection_time: 4294967296 uid: 1000 owner: "bob" who { ip: "10.0.0.1" }
                         sha1: "\x01\x02" sha256: "\x03"
                         history { event: DETECT event_time: 1 origin: APP_KORVEL origin_pid: 2 }
                         history { event: CURE event_time: 2 origin: APP_KORVEL origin_pid: 2 })pb"},
    {"zv.Connection", R"pb(divert: FORWARD src_endpoint { address: "192.0.2.7" port: 51000 }
                         dst_endpoint { address: "::1" port: 443 } sni_host: "example.org" protocol: FTP
                         exe_path: "/usr/bin/curl" user: "alice")pb"},
    {"zv.ConnectionBlock", ""},
    {"zv.HttpBlock", R"pb(url: "http://x/" direction: RESPONSE bytes_passed_over: 18446744073709551615
                        report { object: "x" })pb"},
    {"zv.HttpBlock", R"pb(url: "http://y/" direction: REQUEST bytes_passed_over: 0 category: UC_BLACK_LIST)pb"},
    {"zv.MailIncident", R"pb(socket { address: "10.0.0.1" port: 25 } mail_from: "sender" rcpt_to: "a" rcpt_to: "b"
                           viruses { scan_report { object: "att" } scan_report { object: "att2" } }
                           message_id: "<m@x>" action: DELETED)pb"},
    {"zv.MailIncident", R"pb(url_categories { url_category: UC_JOBS url_category: UC_CHATS } action: REPACKED)pb"},
    {"zv.MailIncident", R"pb(spam {})pb"},
    {"zv.MailIncident", R"pb(other {})pb"},
    {"zv.NetIncident", R"pb(origin: APP_PIRREL origin_pid: -1 origin_label: "l" connection { user: "u" }
                          mail_incident { spam {} })pb"},
    {"zv.NetIncident", R"pb(origin: APP_OBRENN origin_pid: 2147483647 connection_block {})pb"},
    {"zv.QEAgentConfig", R"pb(log_level: LOG_LEVEL_NOTICE log { type: FILE path: "/var/log/q.log" }
                            exe_path: "/opt/zv/bin/qeagent" mobile_mode: AUTO discovery: true update_platform: "unix"
                            debug_ipc: true debug_config: false srv_msg_autoremove: 18446744073709551615
                            old_bases_notification_period: 604800 show_icon_in_tray: true
                            actual_log { type: SYSLOG facility: LOCAL3 } update_dir: "/u" cache_dir: "/c"
                            var_lib_dir: "/v" public_socket_path: "/p" managed_sections { item: "QEAgent" }
                            client_socket_path: "/s" locale: "C" core_engine_path: "/e" virus_base_dir: "/b"
                            zvs_dir: "/z" antispam_core_path: "/a" antispam_core: "core" antispam_dir: "/ad"
                            gost_key_path: "/k" gost_certificate_path: "/crt" gost_ca_path: "/ca" mesh_server: true
                            fallback { log_level: LOG_LEVEL_ERROR fallback { mobile_mode: OFF } })pb"},
    {"zv.QELog", R"pb(time: 18446744073709551615 endpoint: "srv:2193" paused_ms: 150000)pb"},
    {"zv.QELog", R"pb(time: 1 endpoint: "" error: QE_SERVER_REQUESTED_RECONNECT)pb"},
    {"zv.QEStation", R"pb(id: "st-1" user_cert_id: "k1" server_cert_id: "k2" server_cert_id: "k3")pb"},
    {"zv.QEAgentAppInfo", R"pb(log { time: 1 endpoint: "e" connecting: true } log { time: 2 endpoint: "e" connected_ok: true }
                             accepted_by_server: "srv:2193" config_mode: CONFIG_MODE_FALLBACK station { id: "st-1" })pb"},
};

TEST(IpcPayloadGolden, ProtocBytesParseAndSerializeBackUnchanged) { schema_test::check_golden_samples(samples); }

TEST(IpcPayloadGolden, EveryMessageOfTheFilesHasASample) {
  schema_test::check_every_message_sampled(
      samples, {"keyinfo.proto", "qeconnection.proto", "install.proto", "file.proto", "disk.proto", "uuid.proto",
                "local_user.proto", "remote_user.proto", "message.proto", "proxy.proto", "update.proto",
                "incident.proto", "threat.proto", "qeagent_config.proto", "qeagent_appinfo.proto"});
}

}  // namespace
