// Wire edge cases of the address, list and scan-report messages: required
// fields at any depth, packed input with unpacked output, and enum numbers
// that the receiver does not know, which are kept and written back.

#include "wire_cases.hpp"
#include "schemas/dnsxl.pb.h"
#include "schemas/list.pb.h"
#include "schemas/log.pb.h"
#include "schemas/qeskan_comment.pb.h"
#include "schemas/application.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/socket.pb.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {


using schema_test::unhex;
using schema_test::wire_case;

const wire_case cases[] = {
    // Sockets and networks (each required field checked).
    {"empty socket", "zv.IPSocket", "0a 00 10 00", true, nullptr},
    {"socket without port", "zv.IPSocket", "0a 08 31 30 2e 30 2e 30 2e 31", false, nullptr},
    {"socket without address", "zv.IPSocketAnyPort", "10 35", false, nullptr},
    {"optional socket absent", "zv.OptionalIPSocket", "", true, nullptr},
    {"optional socket incomplete", "zv.OptionalIPSocket", "0a 02 10 35", false, nullptr},
    {"any socket empty", "zv.AnySocket", "", true, nullptr},
    {"any socket ip incomplete", "zv.AnySocket", "12 02 10 00", false, nullptr},
    {"any socket last member wins", "zv.AnySocket", "0a 02 2f 61 12 04 0a 00 10 00", true, "12 04 0a 00 10 00"},
    {"network without mask", "zv.IPNetwork", "0a 03 3a 3a 31", false, nullptr},
    {"address missing", "zv.IPAddress", "", false, nullptr},
    {"pair without second", "zv.StringPair", "0a 00", false, nullptr},
    {"connection match empty", "zv.ConnectionMatch", "", true, nullptr},
    {"dnsxl all zero", "zv.DNSxL", "0a 00 10 00 18 00", true, nullptr},
    {"dnsxl without value", "zv.DNSxL", "0a 00 10 00", false, nullptr},
    {"dnsxl report packed records", "zv.DNSxLReport", "0a 01 7a 12 01 72 1a 03 01 02 7f", true,
     "0a 01 7a 12 01 72 18 01 18 02 18 7f"},
    {"dnsxl report without resource", "zv.DNSxLReport", "0a 01 7a", false, nullptr},
    // Lists.
    {"empty string list", "zv.StringList", "", true, nullptr},
    {"ip list both empty", "zv.IPList", "0a 00 12 00", true, nullptr},
    {"ip list without addresses", "zv.IPList", "0a 00", false, nullptr},
    {"ip list without networks", "zv.IPList", "12 00", false, nullptr},
    {"ip list element incomplete", "zv.IPList", "0a 04 0a 02 10 08 12 00", false, nullptr},
    {"url categories unpacked with unknown", "zv.UrlCategoryList", "08 03 08 12 08 14", true, "08 03 08 14 08 12"},
    {"url categories packed with unknown", "zv.UrlCategoryList", "0a 03 03 12 14", true, "08 03 08 14 08 12"},
    {"virus types packed", "zv.VirusTypeList", "0a 02 01 08", true, "08 01 08 08"},
    {"virus types unknown", "zv.VirusTypeList", "08 09 08 02", true, "08 02 08 09"},
    {"protocols packed", "zv.ProtocolList", "0a 03 01 02 05", true, "08 01 08 02 08 05"},
    {"protocols unknown", "zv.ProtocolList", "08 00 08 04", true, "08 04 08 00"},
    {"virus without name", "zv.VirusList", "0a 02 08 01", false, nullptr},
    {"virus of unknown type", "zv.VirusList", "0a 05 08 09 12 01 78", false, "0a 05 12 01 78 08 09"},
    {"socket list element incomplete", "zv.AnySocketList", "0a 04 12 02 10 01", false, nullptr},
    {"pair list element incomplete", "zv.StringPairList", "0a 02 0a 00", false, nullptr},
    {"dnsxl list element incomplete", "zv.DNSxLList", "0a 02 0a 00", false, nullptr},
    // Scan reports.
    {"report with object only", "zv.ScanReport", "0a 01 61", true, nullptr},
    {"report without object", "zv.ScanReport", "10 05", false, nullptr},
    {"report object not UTF-8", "zv.ScanReport", "0a 03 ff fe 80", true, nullptr},
    {"report virus without name", "zv.ScanReport", "0a 01 61 32 02 08 01", false, nullptr},
    {"report archive without name", "zv.ScanReport", "0a 01 61 22 02 08 01", false, nullptr},
    {"report archive of unknown type", "zv.ScanReport", "0a 01 61 22 05 08 07 12 01 7a", false,
     "0a 01 61 22 05 12 01 7a 08 07"},
    {"nested report without object", "zv.ScanReport", "0a 01 61 a2 01 00", false, nullptr},
    {"virus without name three levels down", "zv.ScanReport",
     "0a 01 61 a2 01 0d 0a 01 62 a2 01 07 0a 01 63 32 02 08 01", false, nullptr},
    {"report error unknown", "zv.ScanReport", "0a 01 61 38 26", true, nullptr},
    {"report packer types packed", "zv.ScanReport", "0a 01 61 92 03 03 01 ac 02", true, "0a 01 61 90 03 01 90 03 ac 02"},
    {"report packer types unpacked", "zv.ScanReport", "0a 01 61 90 03 01 90 03 02", true, nullptr},
    // Records whose required enum is not a value of its enum.
    {"log without type", "zv.Log", "10 01", false, nullptr},
    {"log of unknown type", "zv.Log", "08 09", false, nullptr},
    {"log of unknown facility", "zv.Log", "08 01 10 04", true, nullptr},
    {"comment of unknown type", "zv.QeskanComment", "08 05", false, nullptr},
    {"app info of unknown component", "zv.AppInfo", "c0 3e 0b c8 3e 01", false, "c8 3e 01 c0 3e 0b"},
    {"app info without pid", "zv.AppInfo", "c0 3e 05", false, nullptr},
    {"app info exit code unknown", "zv.AppInfo", "c0 3e 05 c8 3e 01 f8 44 27", true, nullptr},
};

TEST(SchemaWire, TableOfEdgeCases) { schema_test::check_wire_cases(cases); }

TEST(SchemaWire, UnknownEnumNumbersAreNotElements) {
  zv::UrlCategoryList list;
  ASSERT_TRUE(list.ParseFromString(unhex("08 03 08 12 08 14")));
  ASSERT_EQ(list.item_size(), 2);
  EXPECT_EQ(list.item(0), zv::UC_ADULT_CONTENT);
  EXPECT_EQ(list.item(1), zv::UC_BLACK_LIST);

  zv::ScanReport report;
  ASSERT_TRUE(report.ParseFromString(unhex("0a 01 61 38 26")));
  EXPECT_FALSE(report.has_error());

  zv::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(unhex("c0 3e 05 c8 3e 01 f8 44 27")));
  EXPECT_FALSE(info.has_exit_code());

  zv::Log log;
  ASSERT_TRUE(log.ParseFromString(unhex("08 01 10 04")));
  EXPECT_FALSE(log.has_facility());
  EXPECT_EQ(log.facility(), zv::Log::DAEMON);
}

TEST(SchemaWire, ReportWithObjectOnlyReadsDefaults) {
  zv::ScanReport report;
  report.set_object("a");
  EXPECT_EQ(report.SerializeAsString(), unhex("0a 01 61"));
  EXPECT_FALSE(report.cured());
  EXPECT_FALSE(report.cured_by_deletion());
  EXPECT_FALSE(report.boot());
  EXPECT_FALSE(report.has_error());
  EXPECT_EQ(report.error(), zv::KV_PATH_NOT_ABSOLUTE);
  EXPECT_FALSE(report.has_archive());
  report.mutable_archive();
  EXPECT_TRUE(report.has_archive());
}

TEST(SchemaWire, RepeatedNumbersAreWrittenUnpacked) {
  zv::DNSxLReport dnsxl;
  dnsxl.set_zone("z");
  dnsxl.set_resource("r");
  dnsxl.add_record(1);
  dnsxl.add_record(2);
  EXPECT_EQ(dnsxl.SerializeAsString(), unhex("0a 01 7a 12 01 72 18 01 18 02"));

  zv::ProtocolList protocols;
  protocols.add_item(zv::SMTP);
  protocols.add_item(zv::HTTP);
  EXPECT_EQ(protocols.SerializeAsString(), unhex("08 01 08 04"));
}

TEST(SchemaWire, AnySocketMembersClearEachOther) {
  zv::AnySocket socket;
  socket.set_local("/var/run/x.socket");
  socket.mutable_ip()->set_address("127.0.0.1");
  EXPECT_FALSE(socket.has_local());
  EXPECT_EQ(socket.type_case(), zv::AnySocket::kIp);
  socket.set_local("/tmp/y");
  EXPECT_FALSE(socket.has_ip());
  EXPECT_EQ(socket.type_case(), zv::AnySocket::kLocal);
}

TEST(SchemaWire, FieldHoldingEmptyListIsPresent) {
  zv::IPList list;
  list.mutable_net_list();
  list.mutable_addr_list();
  EXPECT_TRUE(list.IsInitialized());
  EXPECT_EQ(list.SerializeAsString(), unhex("0a 00 12 00"));
  zv::IPList back;
  ASSERT_TRUE(back.ParseFromString(list.SerializeAsString()));
  EXPECT_TRUE(back.has_net_list());
  EXPECT_TRUE(back.has_addr_list());
}

}  // namespace
