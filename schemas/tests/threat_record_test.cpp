// FileThreat records turned into the agent's threat records, and what the
// statistics manager takes from them: the report to walk and the flags word.

#include "schemas/support/threat_record.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

zv::FileThreat threat_of(const std::string& text) {
  zv::FileThreat threat;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &threat)) << text;
  EXPECT_TRUE(threat.IsInitialized());
  return threat;
}

TEST(ThreatRecord, CopiesFieldsAndTruncatesTimesTo32Bits) {
  const auto converted = zv::threat_from_file_threat(threat_of(R"pb(
    detection_time: 4294967297 uid: 1000 owner: "bob" sha1: "\x01\x02" sha256: "\x03"
    who { ip: "fe80::1" user: "alice" domain: "CORP" }
    history { event: DETECT event_time: 18446744073709551615 origin: APP_KORVEL origin_pid: 4294967295
              result { code: EC_CAN_NOT_BE_CURED what: "no" } neutralized: false locked: true }
    history { event: CURE event_time: 4294967295 origin: APP_LUMBRA origin_pid: 7
              report { object: "/a" } })pb"));
  EXPECT_FALSE(converted.warning.has_value());
  const qe_threat_t& threat = converted.threat;
  EXPECT_EQ(threat.moment, 1);
  EXPECT_EQ(threat.owner_uid, 1000u);
  EXPECT_EQ(threat.owner_user, "bob");
  EXPECT_EQ(threat.sha1, std::string("\x01\x02"));
  EXPECT_EQ(threat.sha256, std::string("\x03"));
  ASSERT_TRUE(threat.remote_ip.has_value());
  EXPECT_TRUE(threat.remote_ip->is_v6());
  EXPECT_EQ(threat.remote_ip->to_string(), "fe80::1");
  EXPECT_EQ(threat.remote_user, "alice");
  EXPECT_EQ(threat.remote_domain, "CORP");
  ASSERT_EQ(threat.history.size(), 2u);
  const auto& first = threat.history[0];
  EXPECT_EQ(first.moment, 4294967295);
  EXPECT_EQ(first.origin, zv::APP_KORVEL);
  EXPECT_EQ(first.origin_pid, 4294967295u);
  EXPECT_EQ(first.event, zv::FileEvent::DETECT);
  EXPECT_EQ(first.error, zv::EC_CAN_NOT_BE_CURED);
  EXPECT_EQ(first.error_what, "no");
  EXPECT_EQ(first.neutralized, false);
  EXPECT_FALSE(first.scanreport.has_value());
  const auto& second = threat.history[1];
  EXPECT_EQ(second.moment, 4294967295);
  EXPECT_EQ(second.error, zv::EC_OK);
  EXPECT_EQ(second.error_what, "");
  EXPECT_FALSE(second.neutralized.has_value());
  ASSERT_TRUE(second.scanreport.has_value());
  EXPECT_EQ(second.scanreport->object(), "/a");
}

TEST(ThreatRecord, AbsentFieldsStayAbsent) {
  const auto converted = zv::threat_from_file_threat(threat_of("detection_time: 5"));
  const qe_threat_t& threat = converted.threat;
  EXPECT_EQ(threat.moment, 5);
  EXPECT_FALSE(threat.sha1 || threat.owner_uid || threat.owner_user || threat.remote_ip || threat.remote_user ||
               threat.remote_domain || threat.sha256);
  EXPECT_TRUE(threat.history.empty());
  EXPECT_EQ(zv::threat_report_entry(threat), nullptr);  // no virus report follows
  EXPECT_EQ(zv::threat_flags(threat), 0u);
}

TEST(ThreatRecord, RemoteUserAddress) {
  struct row {
    const char* who;
    const char* address;  // nullptr: none
    const char* warning;  // nullptr: none
  };
  const row rows[] = {
      {"who { ip: \"192.0.2.1\" }", "192.0.2.1", nullptr},
      {"who { ip: \"::ffff:10.0.0.1\" }", "::ffff:10.0.0.1", nullptr},
      {"who { user: \"u\" domain: \"d\" }", nullptr, nullptr},
      {"who {}", nullptr, nullptr},
      {"who { ip: \"host.example\" user: \"u\" }", nullptr, "Remote user IP: Invalid argument: host.example"},
      {"who { ip: \"\" }", nullptr, "Remote user IP: Invalid argument: "},
      {"who { ip: \"10.0.0.256\" }", nullptr, "Remote user IP: Invalid argument: 10.0.0.256"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.who);
    const auto converted = zv::threat_from_file_threat(threat_of(std::string("detection_time: 1 ") + r.who));
    EXPECT_EQ(converted.threat.remote_ip.has_value(), r.address != nullptr);
    if (r.address) {
      EXPECT_EQ(converted.threat.remote_ip->to_string(), r.address);
    }
    EXPECT_EQ(converted.warning.has_value(), r.warning != nullptr);
    if (r.warning) {
      EXPECT_EQ(*converted.warning, r.warning);
    }
  }
  const auto converted = zv::threat_from_file_threat(threat_of("detection_time: 1 who { ip: \"x\" user: \"u\" }"));
  EXPECT_EQ(converted.threat.remote_user, "u");  // the rest of the record is still read
}

TEST(ThreatRecord, FirstEventWithAReportChoosesTheReportAndOrigin) {
  const auto converted = zv::threat_from_file_threat(threat_of(R"pb(
    detection_time: 1
    history { event: DETECT event_time: 1 origin: APP_KORVEL origin_pid: 10 }
    history { event: QUARANTINE event_time: 2 origin: APP_LUMBRA origin_pid: 20 report { object: "/second" } }
    history { event: DELETE event_time: 3 origin: APP_PIRREL origin_pid: 30 report { object: "/third" } })pb"));
  const auto* entry = zv::threat_report_entry(converted.threat);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->origin, zv::APP_LUMBRA);
  EXPECT_EQ(entry->origin_pid, 20u);
  EXPECT_EQ(entry->scanreport->object(), "/second");
}

TEST(ThreatRecord, EventFlagsCombine) {
  const std::pair<zv::FileEvent::ThreatEvent, std::uint32_t> table[] = {
      {zv::FileEvent::DETECT, 0},         {zv::FileEvent::CURE, 0x8},    {zv::FileEvent::QUARANTINE, 0x400},
      {zv::FileEvent::DELETE, 0x200},     {zv::FileEvent::IGNORE, 0x800}, {zv::FileEvent::WAS_RECAPTURED, 0},
  };
  for (const auto& [event, flags] : table) EXPECT_EQ(zv::threat_event_flags(event), flags) << event;

  struct row {
    std::vector<zv::FileEvent::ThreatEvent> events;
    std::uint32_t flags;
  };
  const row rows[] = {
      {{}, 0},
      {{zv::FileEvent::DETECT}, 0},
      {{zv::FileEvent::DETECT, zv::FileEvent::CURE}, 0x8},
      {{zv::FileEvent::CURE, zv::FileEvent::QUARANTINE, zv::FileEvent::DELETE, zv::FileEvent::IGNORE}, 0xe08},
      {{zv::FileEvent::QUARANTINE, zv::FileEvent::QUARANTINE, zv::FileEvent::WAS_RECAPTURED}, 0x400},
  };
  for (const auto& r : rows) {
    qe_threat_t threat;
    for (auto event : r.events) {
      qe_threat_t::history_entry_t entry;
      entry.event = event;
      threat.history.push_back(entry);
    }
    EXPECT_EQ(zv::threat_flags(threat), r.flags);
  }
}

}  // namespace
