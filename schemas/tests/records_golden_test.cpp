// Bytes encoded by protoc for a sample of every message of the component
// record, statistics, quarantine, rule and packet-mark files parse with the
// checked parse and serialize back to exactly the same bytes.

#include "golden_samples.hpp"

#include <gtest/gtest.h>

namespace {

using schema_test::sample;

const sample samples[] = {
    {"zv.InstalledApp", R"pb(app: APP_LUMBRA exe_path: "/usr/sbin/lumbra.real" install_time: 1700000000
                           ini_section: "Lumbra" version: "11.1.0" exe_size: 2097152
                           exe_md5: "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
                           exe_owner: "root" modification_time: 1700000001)pb"},
    {"zv.RootAppInfo", R"pb(installed_app { app: APP_CONFIGD exe_path: "/usr/sbin/configd" install_time: 0
                                          ini_section: "Root" }
                          installed_app { app: APP_QEAGENT exe_path: "/usr/sbin/qeagent" install_time: 1
                                          ini_section: "QEAgent" exe_owner: "\xff1000" }
                          runlist: APP_CONFIGD runlist: APP_LUMBRA runlist: APP_DELLOW
                          uuid { uuid: "0b0e9a4e-2c1f-4d5c-9a36-33e8a4d9c1aa" timestamp: 1700000000 }
                          config_mode: CONFIG_MODE_FALLBACK)pb"},
    {"zv.RootAppInfo", R"pb(config_mode: CONFIG_MODE_SPECIFIED)pb"},
    {"zv.KVVirusBase", R"pb(path: "/var/db/bases/drwtoday.vdb" virus_records: 4294967295 version: 7
                          timestamp: 1700000000 md5: "0123456789abcdef" load_result: EC_NO_SUCH_ENTRY
                          order: 1 type: 2 sha1: "01234567890123456789")pb"},
    {"zv.KVAppInfo", R"pb(core_engine_version: "7.00.62.10310" base_stamp: 1700000000 max_forks: 4
                        core_fingerprint: "\x9f\x00\x01" api_version: 3 vdb_fingerprint: 18446744073709551615
                        virus_base { path: "a.vdb" virus_records: 1 version: 1 timestamp: 1 md5: "" load_result: EC_OK })pb"},
    {"zv.TalvidAppInfo", R"pb(kv_adaptor_info { core_fingerprint: "fp" } engine_qe_id: "7f1c")pb"},
    {"zv.LotusAppInfo", R"pb(admin_url: "")pb"},
    {"zv.GenericAppInfo", R"pb(exe_path: "/opt/x/bin/y" uid: 4294967295)pb"},
    {"zv.SessionFork", R"pb(pid: 3000 appinfo { app: APP_GENERIC pid: 3001 } appinfo { app: APP_KORVEL pid: -1 }
                          security_context: "unconfined_u:unconfined_r:unconfined_t:s0")pb"},
    {"zv.SessionAppInfo", R"pb(fork { pid: 1 } fork { pid: 2 appinfo { app: APP_LINUX_SESSION pid: 2 } })pb"},
    {"zv.LumbraScanError", R"pb(code: KV_UNEXPECTED_ERROR count: 18446744073709551615)pb"},
    {"zv.LumbraVirus", R"pb(type: KV_HACKTOOL count: 0)pb"},
    {"zv.LumbraScanStat", R"pb(origin: APP_QESKAN pid: 42 scanned_files: 10 scanned_bytes: 4096 cache_hit_files: 5
                             error { code: KV_READ_ERROR count: 2 } error { code: KV_SCAN_TIMEOUT count: 3 }
                             virus { type: KV_KNOWN_VIRUS count: 1 } cured: 1 quarantined: 0 deleted: 0)pb"},
    {"zv.LumbraClientStat", R"pb(base: 1 in: 2 out: 3)pb"},
    {"zv.LumbraAppStat", R"pb(scan { origin: APP_PIRREL pid: 1 scanned_files: 0 scanned_bytes: 0 cache_hit_files: 0
                                   cured: 0 quarantined: 0 deleted: 0 }
                            clients { base: 0 in: 0 out: 0 })pb"},
    {"zv.SarvelScanError", R"pb(code: KV_OBJECT_SIZE_LIMIT count: 4)pb"},
    {"zv.SarvelVirus", R"pb(type: KV_RISKWARE count: 2)pb"},
    {"zv.SarvelScanStat", R"pb(scanned_files: 1 scanned_bytes: 2 bytes_received: 3 bytes_sent: 4
                             error { code: KV_FILE_BUSY count: 1 } virus { type: KV_JOKE count: 1 })pb"},
    {"zv.SarvelPeerStat", R"pb(endpoint: "[::1]:1344" scan { scanned_files: 0 scanned_bytes: 0 bytes_received: 0
                                                            bytes_sent: 0 })pb"},
    {"zv.SarvelClientStat", R"pb(origin: APP_ICAPD origin_pid: 77 scan { scanned_files: 9 scanned_bytes: 90
                                                                       bytes_received: 1 bytes_sent: 2 })pb"},
    {"zv.SarvelAppStat", R"pb(peer_out { endpoint: "a" scan { scanned_files: 0 scanned_bytes: 0 bytes_received: 0
                                                             bytes_sent: 0 } }
                            client { origin: APP_ICAPD origin_pid: 1 scan { scanned_files: 0 scanned_bytes: 0
                                                                            bytes_received: 0 bytes_sent: 0 } })pb"},
    {"zv.QEntryOperation", R"pb(action: QENTRY_ACTION_RESCAN action_time: 1700000000 result: EC_OK
                              restore_path: "/home/u/a.txt" rescan_report { object: "/q/1" })pb"},
    {"zv.QEntry", R"pb(entry_id: "0001" chunk_id: "\x00\x01" quarantine_dir: "/var/q\xff" restore_path: "/home/\xfe"
                     creation_time: 1700000000 report { object: "/home/\xfe" virus { type: KV_ADWARE name: "A" } }
                     stat { dev: 1 ino: 2 size: 3 }
                     history { action: QENTRY_ACTION_RESTORE action_time: 1 result: EC_PERMISSION_DENIED }
                     who { ip: "10.0.0.2" user: "u" } detection_time: 1699999999 origin: APP_LUMBRA)pb"},
    {"zv.RuleCondition", R"pb(negative: true url_host_in_list { item: "example.org" item: "*.example.net" }
                            list_file: "/etc/zarvo/hosts.list")pb"},
    {"zv.RuleCondition", R"pb(total_spam_score_gt: 5.5)pb"},
    {"zv.RuleCondition", R"pb(direction: D_RESPONSE)pb"},
    {"zv.RuleCondition", R"pb(src_ip_in_list { net_list { network { address: "10.0.0.0" mask: 8 } } addr_list {} })pb"},
    {"zv.RuleCondition", R"pb(connection_match_by_sni_host { item { first: "/usr/bin/curl" second: "example.org" } })pb"},
    {"zv.RuleCondition", R"pb(url_host_dnsxl_in_list { item { zone: "dbl.example" mask: 255 value: 2 } })pb"},
    {"zv.RuleMatch", R"pb(threat_category { item: KV_ADWARE item: KV_DIALER })pb"},
    {"zv.RuleActionBlock", ""},
    {"zv.RuleActionDiscard", ""},
    {"zv.RuleActionRepack", R"pb(description: "repacked")pb"},
    {"zv.RuleActionRepackAsMatch", ""},
    {"zv.RuleActionPass", ""},
    {"zv.RuleActionReject", R"pb(description: "say \"no\"")pb"},
    {"zv.RuleActionTempfail", R"pb(description: "")pb"},
    {"zv.RuleActionAddHeader", R"pb(name: "X-Spam" value: "yes")pb"},
    {"zv.RuleActionChangeHeader", R"pb(name: "Subject" value_components { literal: "[SPAM] " }
                                     value_components { original_value {} })pb"},
    {"zv.RuleActionAsk", ""},
    {"zv.RuleAction", R"pb(_match { url_category { item: UC_GAMBLING } } block_as_match {})pb"},
    {"zv.RuleAction", R"pb(set_unwrap_ssl: false)pb"},
    {"zv.Rule", R"pb(condition { protocol_in_list { item: SMTP } } condition { divert: D_FORWARD }
                   action { tempfail { description: "later" } })pb"},
    {"zv.RuleVariable", R"pb(src_address { address: "192.0.2.1" port: 25 })pb"},
    {"zv.RuleVariable", R"pb(total_spam_score: 0.75)pb"},
    {"zv.RuleSet", R"pb(rule { action { pass {} } }
                      rule { condition { negative: false user_lookup: "admins" } action { ask {} } }
                      variable { smtp_rcpt_to { item: "a@example.org" } })pb"},
    {"zv.FwMark", R"pb(manual: 2147483648)pb"},
    {"zv.FwMarkOptional", R"pb(none {})pb"},
    {"zv.NfqueueNumber", R"pb(auto {})pb"},
};

TEST(RecordsGolden, ProtocBytesParseAndSerializeBackUnchanged) { schema_test::check_golden_samples(samples); }

TEST(RecordsGolden, EveryMessageOfTheFilesHasASample) {
  schema_test::check_every_message_sampled(
      samples, {"root_appinfo.proto", "kv_appinfo.proto", "talvid_appinfo.proto", "lotus_appinfo.proto",
                "generic_appinfo.proto", "session_appinfo.proto", "lumbra_appstat.proto", "sarvel_appstat.proto",
                "quarantine.proto", "rules.proto", "fwmark.proto", "nfqueue.proto"});
}

}  // namespace
