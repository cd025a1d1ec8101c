// Wire edge cases of the local link messages: frames that must not parse, what
// a partial parse keeps, and the display texts clients show.

#include "local_link_tables.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"
#include "schemas/support/enum_lex.hpp"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using schema_test::check_wire_cases;
using schema_test::unhex;
using schema_test::wire_case;

// A tag the receiving side's enum does not declare is kept as an unknown field,
// so the required tag is missing.
TEST(ConfigdLinkWire, Cases) {
  const wire_case cases[] = {
      {"daemon: configuration response", "zv.Configd2QEAgentMessage", "08 01", true, nullptr},
      {"daemon: without tag", "zv.Configd2QEAgentMessage", "10 01", false, nullptr},
      {"daemon: tag 0", "zv.Configd2QEAgentMessage", "08 00", false, nullptr},
      {"daemon: agent's info notification tag", "zv.Configd2QEAgentMessage", "08 03", false, nullptr},
      {"daemon: agent's configuration response tag", "zv.Configd2QEAgentMessage", "08 0c", false, nullptr},
      {"daemon: tag 52", "zv.Configd2QEAgentMessage", "08 34", false, nullptr},
      {"daemon: declared tag after an unknown one", "zv.Configd2QEAgentMessage", "08 03 08 19", true, "08 19 08 03"},
      {"daemon: unknown tag after a declared one", "zv.Configd2QEAgentMessage", "08 19 08 03", true, nullptr},
      {"daemon: unknown field kept", "zv.Configd2QEAgentMessage", "08 02 f8 01 05", true, nullptr},
      {"daemon: component record without pid", "zv.Configd2QEAgentMessage", "08 15 a2 01 03 c0 3e 02", false,
       nullptr},
      {"daemon: threat without detection time", "zv.Configd2QEAgentMessage", "08 19 ca 01 00", false, nullptr},
      {"daemon: update info without flag", "zv.Configd2QEAgentMessage", "08 11 8a 01 00", false, nullptr},
      {"daemon: error without code", "zv.Configd2QEAgentMessage", "08 28 c2 02 00", false, nullptr},
      {"agent: first request", "zv.QEAgent2ConfigdMessage", "08 01", true, nullptr},
      {"agent: tag 6", "zv.QEAgent2ConfigdMessage", "08 06", false, nullptr},
      {"agent: daemon's update notification tag", "zv.QEAgent2ConfigdMessage", "08 11", false, nullptr},
      {"agent: reserved field 13 is unknown", "zv.QEAgent2ConfigdMessage", "08 0d 6a 00", true, nullptr},
      {"agent: application unknown", "zv.QEAgent2ConfigdMessage", "08 05 b0 02 0b", true, nullptr},
      {"agent: progress incomplete", "zv.QEAgent2ConfigdMessage", "08 15 fa 01 02 08 01", false, nullptr},
  };
  check_wire_cases(cases);

  zv::QEAgent2ConfigdMessage message;
  ASSERT_TRUE(message.ParseFromString(unhex("08 05 b0 02 0b")));
  EXPECT_FALSE(message.has_app());
  EXPECT_EQ(message.app(), zv::APP_CONFIGD);
}

// Statistics records with the engine's counters: an incomplete record fails the
// whole notification that carries it.
TEST(EngineStatisticsWire, Cases) {
  const wire_case cases[] = {
      {"statistics without counters", "zv.AppStat", "c0 3e 02 c8 3e 01", true, nullptr},
      {"counters without clients", "zv.AppStat", "12 00 c0 3e 02 c8 3e 01", false, nullptr},
      {"counters with clients only", "zv.AppStat", "12 08 1a 06 08 00 10 00 18 00 c0 3e 02 c8 3e 01", true, nullptr},
      {"clients without out", "zv.AppStat", "12 06 1a 04 08 00 10 00 c0 3e 02 c8 3e 01", false, nullptr},
      {"queue without its name", "zv.KVAppStat", "0a 06 18 00 20 00 28 00 1a 06 08 00 10 00 18 00", false, nullptr},
      {"queue of unknown name", "zv.KVAppStat", "0a 08 10 04 18 00 20 00 28 00 1a 06 08 00 10 00 18 00", false,
       "0a 08 18 00 20 00 28 00 10 04 1a 06 08 00 10 00 18 00"},
      {"error without path", "zv.KVAppStat", "12 02 08 02 1a 06 08 00 10 00 18 00", false, nullptr},
      {"error path not UTF-8", "zv.KVAppStat", "12 06 08 02 12 02 ff fe 1a 06 08 00 10 00 18 00", true, nullptr},
      {"error of unknown code", "zv.KVAppStat", "12 05 08 7f 12 01 61 1a 06 08 00 10 00 18 00", false,
       "12 05 12 01 61 08 7f 1a 06 08 00 10 00 18 00"},
      {"notification with counters without clients", "zv.Configd2QEAgentMessage",
       "08 17 ba 01 08 12 00 c0 3e 02 c8 3e 01", false, nullptr},
      {"notification with complete counters", "zv.Configd2QEAgentMessage",
       "08 17 ba 01 10 12 08 1a 06 08 00 10 00 18 00 c0 3e 02 c8 3e 01", true, nullptr},
  };
  check_wire_cases(cases);
}

TEST(ClientLinkWire, Cases) {
  constexpr const char* cursor =  // uuid "u", empty texts, type 7, time 5, read
      "0a 01 75 12 00 1a 00 22 00 28 07 30 05 3a 00 42 00 4a 00 50 01";
  const std::string with_cursor = std::string("08 02 10 01 a2 01 00 a8 01 00 b2 01 15 ") + cursor;
  const wire_case cases[] = {
      {"subscribe", "qe.ClientMessage", "08 01", true, nullptr},
      {"tag 8", "qe.ClientMessage", "08 08", false, nullptr},
      {"tag 9", "qe.ClientMessage", "08 09", false, nullptr},
      {"tag 14", "qe.ClientMessage", "08 0e", false, nullptr},
      {"tag 0", "qe.ClientMessage", "08 00", false, nullptr},
      {"without tag", "qe.ClientMessage", "10 01", false, nullptr},
      {"load with complete cursor", "qe.ClientMessage", with_cursor.c_str(), true, nullptr},
      {"cursor with only uuid", "qe.ClientMessage", "08 02 10 01 a2 01 00 a8 01 00 b2 01 03 0a 01 75", false, nullptr},
      {"cursor without is_read", "qe.ClientMessage",
       "08 02 b2 01 13 0a 01 75 12 00 1a 00 22 00 28 07 30 05 3a 00 42 00 4a 00", false, nullptr},
      {"cursor of undeclared type", "qe.ClientMessage",
       "08 02 b2 01 15 0a 01 75 12 00 1a 00 22 00 28 0a 30 05 3a 00 42 00 4a 00 50 01", false,
       "08 02 b2 01 15 0a 01 75 12 00 1a 00 22 00 30 05 3a 00 42 00 4a 00 50 01 28 0a"},
      {"sorting without order", "qe.ClientMessage", "08 02 ba 01 02 08 01", false, nullptr},
      {"sorting without field", "qe.ClientMessage", "08 02 ba 01 02 10 02", false, nullptr},
      {"sorting of undeclared field", "qe.ClientMessage", "08 02 ba 01 04 08 0a 10 01", false,
       "08 02 ba 01 04 10 01 08 0a"},
      {"filter of undeclared type kept aside", "qe.ClientMessage", "08 03 10 01 a2 01 04 18 07 18 0a", true,
       "08 03 10 01 a2 01 04 18 07 18 0a"},
      {"limit at its maximum", "qe.ClientMessage", "08 02 a8 01 ff ff ff ff ff ff ff ff ff 01", true, nullptr},
      {"server: tag 14", "qe.ServerMessage", "08 0e", false, nullptr},
      {"server: admin message without text", "qe.ServerMessage", "08 0d b2 01 02 08 01", false, nullptr},
      {"server: alarm without cause", "qe.ServerMessage", "08 04", true, nullptr},
  };
  check_wire_cases(cases);

  qe::ClientMessage message;
  ASSERT_TRUE(message.ParseFromString(unhex("08 03 10 01 a2 01 04 18 07 18 0a")));
  ASSERT_EQ(message.filter().types_size(), 1);
  EXPECT_EQ(message.filter().types(0), qe::QE_ALERT_INFECTION);
}

TEST(ClientLinkWire, NotificationTypesPrintTheirDisplayTexts) {
  int rows = 0;
  for (const auto& row : schema_tables::local_links::enums) {
    if (std::string_view(row.type) != "qe.NotificationType") continue;
    ++rows;
    EXPECT_EQ(zv::enum_lex(static_cast<qe::NotificationType>(row.number)), row.lex) << row.name;
  }
  EXPECT_EQ(rows, 50);
  // An empty display text stays empty rather than falling back to the name.
  EXPECT_EQ(zv::enum_lex(qe::QE_ALERT_SRV_REPOSITORY_CANNOT_FLUSH), "");
  EXPECT_EQ(zv::enum_lex(qe::QE_ALERT_CONNECTION_TERMINATED_ABNORMALLY_OUTDATED),
            zv::enum_lex(qe::QE_ALERT_CONNECTION_TERMINATED_ABNORMALLY));
  EXPECT_EQ(zv::enum_number_lex(qe::NotificationType_descriptor(), 10), "10");
  EXPECT_FALSE(qe::NotificationType_IsValid(63));
}

// Each side's tag is read only in its own enumeration: numbers that exist on
// the other side alone do not parse.
TEST(ScanningLinkWire, Cases) {
  const wire_case cases[] = {
      {"server: start response", "lm.ServerMessage", "08 01 10 01 18 03", true, nullptr},
      {"server: tag 5", "lm.ServerMessage", "08 05", false, nullptr},
      {"server: tag 13", "lm.ServerMessage", "08 0d", false, nullptr},
      {"server: tag 30", "lm.ServerMessage", "08 1e", false, nullptr},
      {"server: tag 42", "lm.ServerMessage", "08 2a", false, nullptr},
      {"server: tag 8", "lm.ServerMessage", "08 08", true, nullptr},
      {"client: tag 8", "lm.ClientMessage", "08 08", false, nullptr},
      {"client: tag 9", "lm.ClientMessage", "08 09", false, nullptr},
      {"client: tag 24", "lm.ClientMessage", "08 18", false, nullptr},
      {"client: tag 34", "lm.ClientMessage", "08 22", false, nullptr},
      {"client: tag 48", "lm.ClientMessage", "08 30", false, nullptr},
      {"client: tag 5", "lm.ClientMessage", "08 05", true, nullptr},
      {"client: without tag", "lm.ClientMessage", "10 01", false, nullptr},
      {"flow path without path", "lm.ClientMessage", "08 1e 8a 02 00", false, nullptr},
      {"flow path with path only", "lm.ClientMessage", "08 1e 8a 02 02 0a 00", true, nullptr},
      {"scan request without origin pid", "lm.ClientMessage", "08 01 10 01 1a 02 50 05", false, nullptr},
      {"scan request without origin", "lm.ClientMessage", "08 01 10 01 1a 02 58 05", false, nullptr},
      {"scan request of unknown origin", "lm.ClientMessage", "08 01 10 01 1a 04 50 0b 58 05", false,
       "08 01 10 01 1a 04 58 05 50 0b"},
      {"scan request with origin and pid", "lm.ClientMessage", "08 01 10 01 1a 05 50 90 03 58 05", true, nullptr},
      {"threat operation of unknown kind", "lm.ClientMessage", "08 0c 10 03 b0 01 08", true, nullptr},
      {"quarantine id without chunk", "lm.ServerMessage", "08 14 9a 01 05 08 01 12 01 65", false, nullptr},
      {"quarantine id without entry", "lm.ServerMessage", "08 14 9a 01 04 08 01 1a 00", false, nullptr},
      {"quarantine id complete", "lm.ServerMessage", "08 14 9a 01 07 08 01 12 01 65 1a 00", true, nullptr},
      {"allow packed", "lm.ServerMessage", "08 09 a2 01 02 01 02", true, "08 09 a0 01 01 a0 01 02"},
      {"allow unpacked", "lm.ServerMessage", "08 09 a0 01 01 a0 01 02", true, nullptr},
      {"scan info without state", "lm.ServerMessage", "08 03 22 02 08 01", false, nullptr},
      {"scan info of unknown state", "lm.ServerMessage", "08 03 22 04 08 01 10 05", false,
       "08 03 22 04 08 01 10 05"},
      {"scan info complete", "lm.ServerMessage", "08 03 22 04 08 01 10 02", true, nullptr},
      {"scan result without status", "lm.ServerMessage", "08 03 22 08 08 01 10 04 22 02 08 01", false, nullptr},
      {"scan result of any error code", "lm.ServerMessage", "08 03 22 0a 08 01 10 04 22 04 08 01 10 2d", true,
       nullptr},
      {"scan report without object", "lm.ServerMessage", "08 03 22 08 08 01 10 02 32 02 0a 00", false, nullptr},
      {"scan details complete", "lm.ServerMessage", "08 03 22 0e 08 01 10 02 1a 08 08 01 10 01 18 01 20 01",
       true, nullptr},
      {"scan details without uid", "lm.ServerMessage", "08 03 22 0c 08 01 10 02 1a 06 08 01 10 01 20 01", false,
       nullptr},
      {"progress without traverse flag", "lm.ServerMessage", "08 03 22 0a 08 01 10 02 2a 04 10 01 18 01", false,
       nullptr},
      {"directory entry without type", "lm.ServerMessage", "08 04 2a 03 0a 01 61", false, nullptr},
      {"disk without size", "lm.ServerMessage", "08 32 52 09 0a 01 64 10 01 18 02 20 03", false, nullptr},
      {"threat operation response with unknown op", "lm.ServerMessage", "08 0b 10 03 80 01 08", true, nullptr},
  };
  check_wire_cases(cases);

  lm::ServerMessage response;
  ASSERT_TRUE(response.ParseFromString(unhex("08 0b 10 03 80 01 08")));
  EXPECT_FALSE(response.has_op());
  EXPECT_EQ(response.op(), zv::THREAT_OP_CURE);
}

TEST(ScanningLinkDefaults, FreshScanRequest) {
  constexpr auto no_limit = std::numeric_limits<std::uint64_t>::max();
  lm::ScanRequest request;
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.max_size_to_scan(), no_limit);
  EXPECT_EQ(request.max_size_to_extract(), no_limit);
  EXPECT_EQ(request.max_size_to_scan(), 18446744073709551615u);
  EXPECT_EQ(request.min_size_to_scan(), 0u);
  for (const auto level : {request.packer_max_level(), request.archive_max_level(), request.mail_max_level(),
                           request.container_max_level()})
    EXPECT_EQ(level, 8u);
  EXPECT_EQ(request.max_compression_ratio(), 500u);
  EXPECT_EQ(request.scan_timeout_ms(), 0u);
  EXPECT_TRUE(request.heuristic_analysis());
  EXPECT_FALSE(request.scan_processes());
  EXPECT_FALSE(request.follow_symlinks());
  EXPECT_FALSE(request.shell_trace());
  EXPECT_EQ(request.origin(), zv::APP_CONFIGD);
  EXPECT_EQ(request.origin_pid(), 0u);

  request.set_origin(zv::APP_QESKAN);
  request.set_origin_pid(42);
  EXPECT_TRUE(request.IsInitialized());
  EXPECT_EQ(request.SerializeAsString(), unhex("50 90 03 58 2a"));
}

TEST(ScanningLinkDefaults, FlowAndProxyOptionsReadTheirOwnDefaults) {
  const auto check_scan_options = [](const auto& options) {
    EXPECT_EQ(options.scan_timeout_ms(), 30000u);
    EXPECT_TRUE(options.heuristic_analysis());
    EXPECT_EQ(options.archive_max_level(), 0u);
    EXPECT_EQ(options.packer_max_level(), 8u);
    EXPECT_EQ(options.mail_max_level(), 8u);
    EXPECT_EQ(options.container_max_level(), 8u);
    EXPECT_EQ(options.max_compression_ratio(), 500u);
  };
  const lm::FlowOptions flow;
  check_scan_options(flow);
  EXPECT_EQ(flow.option_set(), 0u);
  EXPECT_FALSE(flow.has_actions());
  check_scan_options(lm::ProxyOptions());
}

TEST(ScanningLinkDefaults, EmptyActionSetReportsEveryClass) {
  const lm::ActionSet actions;
  const auto* descriptor = actions.GetDescriptor();
  ASSERT_EQ(descriptor->field_count(), 8);
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    EXPECT_FALSE(actions.GetReflection()->HasField(actions, field)) << field->name();
    EXPECT_EQ(actions.GetReflection()->GetEnumValue(actions, field), zv::FILE_ACTION_REPORT) << field->name();
  }
  EXPECT_EQ(actions.on_hacktools(), zv::FILE_ACTION_REPORT);
}

TEST(ScanningLinkDefaults, UnsetEnumsReadTheirFirstValues) {
  const lm::ClientMessage client;
  EXPECT_EQ(client.tag(), lm::ClientMessage::START_SCAN_REQUEST);
  EXPECT_EQ(client.op(), zv::THREAT_OP_CURE);
  EXPECT_EQ(client.q_op(), zv::QENTRY_ACTION_DELETE);
  EXPECT_EQ(client.origin(), zv::APP_CONFIGD);
  const lm::ServerMessage server;
  EXPECT_EQ(server.tag(), lm::ServerMessage::START_SCAN_RESPONSE);
  EXPECT_EQ(server.op(), zv::THREAT_OP_CURE);
  EXPECT_EQ(server.q_op(), zv::QENTRY_ACTION_DELETE);
  EXPECT_EQ(lm::ScanInfo().state(), lm::SCAN_STATE_PENDING);
  EXPECT_EQ(lm::ScanResult().final_status(), zv::EC_OK);
  EXPECT_EQ(lm::DirEntry().type(), lm::DirEntry::DE_DIR);
  EXPECT_EQ(lm::ScanDetails().origin(), zv::APP_CONFIGD);
}

// Tag names are the display texts of this file's values.
TEST(ScanningLinkWire, TagsPrintTheirNames) {
  EXPECT_EQ(zv::enum_lex(lm::ServerMessage::LIST_DIR_RESPONSE), "LIST_DIR_RESPONSE");
  EXPECT_EQ(zv::enum_lex(lm::ServerMessage::HANDLE_CURE_REQUEST), "HANDLE_CURE_REQUEST");
  EXPECT_EQ(zv::enum_lex(lm::ClientMessage::SUBSCRIBE_TO_THREATS), "SUBSCRIBE_TO_THREATS");
  EXPECT_EQ(zv::enum_lex(lm::ServerMessage::THREATS_NOTIFICATION), "THREATS_NOTIFICATION");
  EXPECT_EQ(static_cast<int>(lm::ClientMessage::SUBSCRIBE_TO_THREATS),
            static_cast<int>(lm::ServerMessage::THREATS_NOTIFICATION));
}

}  // namespace
