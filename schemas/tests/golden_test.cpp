// Bytes encoded by protoc parse with the checked parse and serialize back to
// exactly the same bytes, for a sample of every message of the shared schemas.

#include "golden_samples.hpp"
#include "schemas/application.pb.h"
#include "schemas/connection_match.pb.h"
#include "schemas/dnsxl.pb.h"
#include "schemas/error.pb.h"
#include "schemas/lexmap.pb.h"
#include "schemas/list.pb.h"
#include "schemas/log.pb.h"
#include "schemas/network.pb.h"
#include "schemas/pair.pb.h"
#include "schemas/qeskan_comment.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/socket.pb.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

namespace gp = google::protobuf;

using schema_test::sample;

const sample samples[] = {
    {"zv.Error", R"pb(code: EC_BAD_MESSAGE_FORMAT what: "frame does not parse")pb"},
    {"zv.Error", R"pb(code: EC_RESERVED_95)pb"},
    {"zv.AppInfo", R"pb(app: APP_QEAGENT pid: 4242 config_revision: 7 switch_on_time: 1700000000
                      switch_off_time: 1700000050 exit_time: 1700000100 exit_code: EC_APP_TERMINATED
                      suspended: true suspend_time: 1700000010 resume_time: 1700000020)pb"},
    {"zv.AppStat", R"pb(app: APP_DELLOW pid: -1)pb"},
    {"zv.ComponentControl", R"pb(app: APP_TALVID suspended: false)pb"},
    {"zv.AppConfig", R"pb(app: APP_QEAGENT)pb"},
    {"zv.AppExeInfo", R"pb(version: "1.0.0" install_time: 1700000000 modification_time: 18446744073709551615
                         exe_size: 123456 exe_md5: "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
                         exe_owner: "\xc3\x28root")pb"},
    {"zv.LexValue", R"pb(item: "one" item: "" item: "three")pb"},
    {"zv.LexOption", R"pb(key: "Share" value {})pb"},
    {"zv.LexMap", R"pb(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "7d" } }
                                                 option { key: "Share" map { option { key: "a" value { item: "x" item: "y" } } } }
                                                 option { key: "Empty" } } }
                     option { key: "Top" value { item: "ignored" } })pb"},
    {"zv.QeskanComment", R"pb(type: QESKAN_SCHEDULED)pb"},
    {"zv.Log", R"pb(type: SYSLOG facility: LOCAL3 ident: "qeagent" path: "/var/log/x.log" show_timestamp: true)pb"},
    {"zv.IPAddress", R"pb(address: "fe80::1")pb"},
    {"zv.IPSocket", R"pb(address: "10.0.0.1" port: 8080)pb"},
    {"zv.OptionalIPSocket", R"pb(socket { address: "::1" port: 53 })pb"},
    {"zv.IPSocketAnyPort", R"pb(address: "" port: 0)pb"},
    {"zv.AnySocket", R"pb(local: "/var/run/x.socket")pb"},
    {"zv.AnySocket", R"pb(ip { address: "127.0.0.1" port: 0 })pb"},
    {"zv.IPNetwork", R"pb(address: "192.168.0.0" mask: 16)pb"},
    {"zv.StringPair", R"pb(first: "/usr/bin/curl" second: "say \"hi\"")pb"},
    {"zv.ConnectionMatch", R"pb(exe_path: "/bin/sh" address: "10.1.1.1" port: 443)pb"},
    {"zv.DNSxL", R"pb(zone: "zen.example.org" mask: 4294967295 value: 2130706434)pb"},
    {"zv.DNSxLReport", R"pb(zone: "zen.example.org" resource: "1.0.0.127" record: 2130706434 record: 0 record: 4294967295)pb"},
    {"zv.StringList", R"pb(item: "a" item: "b")pb"},
    {"zv.PathList", R"pb(path: "/usr/sbin/sendmail")pb"},
    {"zv.IPAddressList", R"pb(ip { address: "10.0.0.1" } ip { address: "::1" })pb"},
    {"zv.IPSocketList", R"pb(ip { address: "10.0.0.1" port: 1 })pb"},
    {"zv.IPNetworkList", R"pb(network { address: "fe80::" mask: 10 })pb"},
    {"zv.IPList", R"pb(net_list { network { address: "10.0.0.0" mask: 8 } } addr_list { ip { address: "1.2.3.4" } })pb"},
    {"zv.IPList", R"pb(net_list {} addr_list {})pb"},
    {"zv.AnySocketList", R"pb(socket { local: "/tmp/s" } socket { ip { address: "::" port: 2193 } })pb"},
    {"zv.UrlCategoryList", R"pb(item: UC_ADULT_CONTENT item: UC_BLACK_LIST item: UC_JOBS)pb"},
    {"zv.VirusTypeList", R"pb(item: KV_HACKTOOL item: KV_KNOWN_VIRUS)pb"},
    {"zv.VirusList", R"pb(item { type: KV_JOKE name: "Joke.Test" })pb"},
    {"zv.ProtocolList", R"pb(item: SMTP item: FTP item: HTTP)pb"},
    {"zv.StringPairList", R"pb(item { first: "" second: "" })pb"},
    {"zv.ConnectionMatchList", R"pb(item {} item { port: 25 })pb"},
    {"zv.DNSxLList", R"pb(item { zone: "bl.example" mask: 0 value: 0 })pb"},
    {"zv.Archive", R"pb(type: KV_MAIL name: "mbox")pb"},
    {"zv.Virus", R"pb(type: KV_VIRUS_MODIFICATION name: "EICAR Test File (NOT a Virus!)")pb"},
    {"zv.ScanReport", R"pb(object: "/home/\xff\xfe/a.zip" size: 1024 packer: "UPX" packer: "ASPack"
                         archive { type: KV_ARCHIVE name: "ZIP" } compressed_size: 512
                         virus { type: KV_ADWARE name: "Adware.A" } error: KV_PASSWORD_PROTECTED
                         cured: false cured_by_deletion: true boot: false heuristic_analysis: true
                         scan_timeout_ms: 30000 compression_ratio: 3 core_fingerprint: "\x01\x02"
                         new_path: "/q/1" cloud: true
                         item { object: "inner.txt" virus { type: KV_KNOWN_VIRUS name: "EICAR" }
                                item { object: "deeper" error: KV_SCAN_TIMEOUT } }
                         log: "line\x00one" user_time: 0.25 system_time: 1e-3
                         packer_type: 1 packer_type: 300 archive_type: 7 kv_version: "11.1"
                         core_engine_version: "7.00" virus_records: 9000000000 base_stamp: 1700000000
                         fork_pid: 77)pb"},
};

TEST(SchemaGolden, ProtocBytesParseAndSerializeBackUnchanged) { schema_test::check_golden_samples(samples); }

TEST(SchemaGolden, EveryMessageOfTheFilesHasASample) {
  schema_test::check_every_message_sampled(
      samples, {"error.proto", "application.proto", "lexmap.proto", "qeskan_comment.proto", "log.proto",
                "socket.proto", "network.proto", "pair.proto", "connection_match.proto", "dnsxl.proto", "list.proto",
                "scan_report.proto"});
}

// A hand-checked anchor: protoc's bytes are the ones the wire format defines.
TEST(SchemaGolden, ErrorBytesAreTheWireFormat) {
  EXPECT_EQ(schema_test::protoc_encode("zv.Error", "code: EC_BAD_MESSAGE_FORMAT"), std::string("\x08\x08", 2));
  EXPECT_EQ(schema_test::protoc_encode("zv.IPList", "net_list {} addr_list {}"), std::string("\x0a\x00\x12\x00", 4));
}

}  // namespace
