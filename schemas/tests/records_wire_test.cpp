// Wire edge cases of the component records, statistics, quarantine entries,
// filtering rules and packet marks: required fields at any depth, enum numbers
// the receiver does not know, packed input with unpacked output.

#include "schemas/quarantine.pb.h"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

namespace {

using schema_test::unhex;

// A complete quarantine entry: entry_id "e", restore_path, creation_time,
// report {object "a"}, stat {dev 0 ino 0}.
#define QENTRY "0a 01 65 22 00 28 00 32 03 0a 01 61 3a 04 08 00 10 00"

const schema_test::wire_case cases[] = {
    // Component records.
    {"virus base with md5", "zv.KVVirusBase", "0a 01 61 10 01 18 01 20 01 2a 00 30 00", true, nullptr},
    {"virus base without md5", "zv.KVVirusBase", "0a 01 61 10 01 18 01 20 01 30 00", false, nullptr},
    {"virus base load result unknown", "zv.KVVirusBase", "0a 01 61 10 01 18 01 20 01 2a 00 30 7e", false, nullptr},
    {"engine record without md5", "zv.AppInfo", "12 0d 12 0b 0a 01 61 10 01 18 01 20 01 30 00 c0 3e 02 c8 3e 01",
     false, nullptr},
    {"engine record in a fork without md5", "zv.AppInfo",
     "f2 0c 1b 0a 19 08 07 12 15 12 0d 12 0b 0a 01 61 10 01 18 01 20 01 30 00 c0 3e 02 c8 3e 01"
     " c0 3e ce 01 c8 3e 01",
     false, nullptr},
    {"engine record in a fork with md5", "zv.AppInfo",
     "f2 0c 1d 0a 1b 08 07 12 17 12 0f 12 0d 0a 01 61 10 01 18 01 20 01 2a 00 30 00 c0 3e 02 c8 3e 01"
     " c0 3e ce 01 c8 3e 01",
     true, nullptr},
    {"fork record without pid", "zv.AppInfo", "f2 0c 09 0a 07 08 07 12 03 c0 3e 02 c0 3e ce 01 c8 3e 01", false,
     nullptr},
    {"fork without pid", "zv.AppInfo", "f2 0c 02 0a 00 c0 3e ce 01 c8 3e 01", false, nullptr},
    {"lotus record without url", "zv.AppInfo", "e2 03 00 c0 3e 3c c8 3e 01", false, nullptr},
    {"generic record without uid", "zv.AppInfo", "9a 06 03 0a 01 78 c0 3e 63 c8 3e 01", false, nullptr},
    {"generic record complete", "zv.AppInfo", "9a 06 05 0a 01 78 10 00 c0 3e 63 c8 3e 01", true, nullptr},
    {"talvid record empty", "zv.AppInfo", "a2 03 00 c0 3e 34 c8 3e 01", true, nullptr},
    {"talvid engine base incomplete", "zv.AppInfo", "a2 03 06 0a 04 12 02 0a 00 c0 3e 34 c8 3e 01", false, nullptr},
    {"root without config mode", "zv.RootAppInfo", "", false, nullptr},
    {"root run list packed", "zv.RootAppInfo", "12 02 02 05 50 00", true, "10 02 10 05 50 00"},
    {"root run list unknown kept", "zv.RootAppInfo", "10 0b 10 02 50 00", true, "10 02 50 00 10 0b"},
    {"root config mode unknown", "zv.RootAppInfo", "50 02", false, nullptr},
    {"installed app without ini section", "zv.RootAppInfo", "0a 07 08 03 12 01 78 18 01 50 00", false, nullptr},
    {"installed app complete", "zv.RootAppInfo", "0a 09 08 03 12 01 78 18 01 22 00 50 00", true, nullptr},
    {"root uuid incomplete", "zv.RootAppInfo", "1a 02 0a 00 50 00", false, nullptr},
    // Statistics.
    {"scan error", "zv.LumbraScanError", "08 07 10 02", true, nullptr},
    {"scan error unknown code", "zv.LumbraScanError", "08 0b 10 02", false, "10 02 08 0b"},
    {"file scanner without clients", "zv.LumbraAppStat", "", false, nullptr},
    {"file scanner clients only", "zv.LumbraAppStat", "12 06 08 00 10 00 18 00", true, nullptr},
    {"file scanner entry without deleted", "zv.LumbraAppStat",
     "0a 0e 08 05 10 01 18 00 20 00 28 00 40 00 48 00 12 06 08 00 10 00 18 00", false, nullptr},
    {"file scanner entry of unknown origin", "zv.LumbraAppStat",
     "0a 10 08 0b 10 01 18 00 20 00 28 00 40 00 48 00 50 00 12 06 08 00 10 00 18 00", false,
     "0a 10 10 01 18 00 20 00 28 00 40 00 48 00 50 00 08 0b 12 06 08 00 10 00 18 00"},
    {"file scanner virus of unknown type", "zv.LumbraVirus", "08 09 10 01", false, "10 01 08 09"},
    {"statistics record without clients", "zv.AppStat", "1a 00 c0 3e 03 c8 3e 01", false, nullptr},
    {"network checker peers only", "zv.SarvelAppStat", "0a 0c 0a 00 12 08 08 00 10 00 18 00 20 00", true, nullptr},
    {"network checker peer without scan", "zv.SarvelAppStat", "12 02 0a 00", false, nullptr},
    {"network checker client without scan", "zv.SarvelAppStat", "1a 04 08 06 10 01", false, nullptr},
    {"network checker error incomplete", "zv.SarvelScanStat", "08 00 10 00 18 00 20 00 2a 02 08 07", false,
     nullptr},
    {"network checker in a record", "zv.AppStat", "32 00 c0 3e 06 c8 3e 01", true, nullptr},
    // Quarantine.
    {"entry complete", "zv.QEntry", QENTRY, true, nullptr},
    {"entry without stat", "zv.QEntry", "0a 01 65 22 00 28 00 32 03 0a 01 61", false, nullptr},
    {"entry report incomplete", "zv.QEntry", "0a 01 65 22 00 28 00 32 00 3a 04 08 00 10 00", false, nullptr},
    {"entry restore path not UTF-8", "zv.QEntry", "0a 01 65 22 02 ff fe 28 00 32 03 0a 01 61 3a 04 08 00 10 00",
     true, nullptr},
    {"entry history complete", "zv.QEntry", QENTRY " 42 06 08 02 10 05 18 00", true, nullptr},
    {"entry history without result", "zv.QEntry", QENTRY " 42 04 08 02 10 05", false, nullptr},
    {"operation of unknown action", "zv.QEntryOperation", "08 09 10 00 18 00", false, "10 00 18 00 08 09"},
    {"operation of unknown result", "zv.QEntryOperation", "08 01 10 00 18 7e", false, "08 01 10 00 18 7e"},
    {"operation rescan report incomplete", "zv.QEntryOperation", "08 03 10 00 18 00 32 00", false, nullptr},
    // Filtering rules.
    {"empty rule set", "zv.RuleSet", "", true, nullptr},
    {"rule without action", "zv.RuleSet", "0a 00", false, nullptr},
    {"rule with action only", "zv.Rule", "12 00", true, nullptr},
    {"negative false is written", "zv.RuleCondition", "08 00", true, nullptr},
    {"unknown direction kept", "zv.RuleCondition", "42 01 61 a8 01 03", true, nullptr},
    {"unknown divert kept", "zv.RuleCondition", "b0 01 04", true, nullptr},
    {"source list incomplete", "zv.RuleCondition", "7a 02 0a 00", false, nullptr},
    {"pair list incomplete", "zv.RuleCondition", "92 02 04 0a 02 0a 00", false, nullptr},
    {"dnsxl list incomplete", "zv.RuleCondition", "c2 02 04 0a 02 0a 00", false, nullptr},
    {"spam score", "zv.RuleCondition", "8d 01 00 00 b0 40", true, nullptr},
    {"add header without value", "zv.Rule", "12 05 72 03 0a 01 58", false, nullptr},
    {"add header value empty", "zv.Rule", "12 07 72 05 0a 01 58 12 00", true, nullptr},
    {"change header without components", "zv.RuleActionChangeHeader", "0a 01 58", true, nullptr},
    {"change header empty component", "zv.RuleActionChangeHeader", "0a 01 58 12 00", true, nullptr},
    {"change header without name", "zv.RuleAction", "7a 02 12 00", false, nullptr},
    {"variable scan report incomplete", "zv.RuleSet", "12 02 32 00", false, nullptr},
    {"variable protocol unknown", "zv.RuleVariable", "08 09", true, nullptr},
    {"variable address incomplete", "zv.RuleVariable", "4a 02 10 19", false, nullptr},
    {"variable dnsxl report incomplete", "zv.RuleVariable", "ba 01 02 0a 00", false, nullptr},
    // Packet marks and queue numbers.
    {"mark manual", "zv.FwMark", "10 08", true, nullptr},
    {"mark auto", "zv.FwMark", "0a 00", true, nullptr},
    {"mark last member wins", "zv.FwMark", "0a 00 10 08", true, "10 08"},
    {"optional mark none", "zv.FwMarkOptional", "1a 00", true, nullptr},
    {"queue number", "zv.NfqueueNumber", "10 ff ff 03", true, nullptr},
    {"queue auto after number", "zv.NfqueueNumber", "10 05 0a 00", true, "0a 00"},
};

TEST(RecordsWire, TableOfEdgeCases) { schema_test::check_wire_cases(cases); }

TEST(RecordsWire, OperationResultOkIsWritten) {
  zv::QEntryOperation operation;
  operation.set_action(zv::QENTRY_ACTION_RESTORE);
  operation.set_action_time(0);
  operation.set_result(zv::EC_OK);
  EXPECT_EQ(operation.SerializeAsString(), unhex("08 02 10 00 18 00"));
  operation.set_restore_path("/home/u/a.txt");
  zv::QEntryOperation back;
  ASSERT_TRUE(back.ParseFromString(operation.SerializeAsString()));
  EXPECT_TRUE(back.has_result());
  EXPECT_EQ(back.result(), zv::EC_OK);
}

TEST(RecordsWire, EntryWithoutOriginReadsTheFirstComponentAndAbsent) {
  zv::QEntry entry;
  ASSERT_TRUE(entry.ParseFromString(unhex(QENTRY)));
  EXPECT_FALSE(entry.has_origin());
  EXPECT_EQ(entry.origin(), zv::APP_CONFIGD);
  EXPECT_EQ(entry.history_size(), 0);
  EXPECT_FALSE(entry.has_who());
  entry.set_origin(zv::APP_LUMBRA);
  ASSERT_TRUE(entry.ParseFromString(entry.SerializeAsString()));
  EXPECT_TRUE(entry.has_origin());
}

TEST(RecordsWire, EntryRestorePathKeepsItsBytes) {
  zv::QEntry entry;
  ASSERT_TRUE(entry.ParseFromString(unhex("0a 01 65 22 02 ff fe 28 00 32 03 0a 01 61 3a 04 08 00 10 00")));
  EXPECT_EQ(entry.restore_path(), unhex("ff fe"));
}

}  // namespace
