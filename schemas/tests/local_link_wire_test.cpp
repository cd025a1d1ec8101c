// Wire edge cases of the local link messages: frames that must not parse, what
// a partial parse keeps, and the display texts clients show.

#include "local_link_tables.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"
#include "schemas/support/enum_lex.hpp"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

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

}  // namespace
