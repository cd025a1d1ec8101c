// What incidents yield for statistics and virus reports: the scan reports,
// the flags word, and the owner and remote texts.

#include "schemas/support/incident_texts.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

zv::NetIncident incident_of(const std::string& text) {
  zv::NetIncident incident;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &incident)) << text;
  EXPECT_TRUE(incident.IsInitialized()) << text;
  return incident;
}

TEST(IncidentTexts, SocketText) {
  const std::pair<const char*, const char*> rows[] = {
      {"address: \"10.0.0.1\" port: 25", "10.0.0.1:25"},
      {"address: \"::1\" port: 25", "[::1]:25"},
      {"address: \"fe80::1\" port: 0", "[fe80::1]:0"},
      {"address: \"\" port: 0", ""},
  };
  for (const auto& [text, form] : rows) {
    zv::IPSocket socket;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &socket));
    EXPECT_EQ(zv::ip_socket_text(socket), form) << text;
  }
}

TEST(IncidentTexts, ScanReportsOfEachKind) {
  struct row {
    const char* incident;
    std::vector<std::string> objects;
  };
  const row rows[] = {
      {"origin: APP_OBRENN origin_pid: 1", {}},
      {"origin: APP_OBRENN origin_pid: 1 connection_block {}", {}},
      {"origin: APP_OBRENN origin_pid: 1 http_block { url: \"u\" direction: REQUEST bytes_passed_over: 0 }", {}},
      {"origin: APP_OBRENN origin_pid: 1 http_block { url: \"u\" direction: REQUEST bytes_passed_over: 0 "
       "category: UC_GAMBLING }",
       {}},
      {"origin: APP_OBRENN origin_pid: 1 http_block { url: \"u\" direction: RESPONSE bytes_passed_over: 9 "
       "report { object: \"r\" } }",
       {"r"}},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { viruses { scan_report { object: \"a\" } "
       "scan_report { object: \"b\" } } }",
       {"a", "b"}},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { viruses {} }", {}},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { url_categories { url_category: UC_JOBS } }", {}},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { spam {} }", {}},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { other {} }", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.incident);
    const zv::NetIncident incident = incident_of(r.incident);
    std::vector<std::string> objects;
    for (const auto* report : zv::incident_scan_reports(incident)) objects.push_back(report->object());
    EXPECT_EQ(objects, r.objects);
  }
}

TEST(IncidentTexts, HttpBlockTexts) {
  const std::string block = " http_block { url: \"http://x/\" direction: REQUEST bytes_passed_over: 0 }";
  const std::pair<const char*, const char*> rows[] = {
      {"connection { src_endpoint { address: \"192.0.2.7\" port: 51000 } user: \"alice\" }",
       "192.0.2.7:51000:alice"},
      {"connection { user: \"alice\" }", "alice"},
      {"connection { src_endpoint { address: \"2001:db8::7\" port: 443 } }", "[2001:db8::7]:443"},
      {"connection { src_endpoint { address: \"\" port: 0 } user: \"alice\" }", "alice"},
      {"connection { dst_endpoint { address: \"192.0.2.8\" port: 80 } }", ""},
      {"", ""},
  };
  for (const auto& [connection, remote] : rows) {
    SCOPED_TRACE(connection);
    const auto texts =
        zv::http_block_texts(incident_of(std::string("origin: APP_OBRENN origin_pid: 3 ") + connection + block));
    EXPECT_EQ(texts.remote, remote);
    EXPECT_EQ(texts.owner, "");
  }
}

TEST(IncidentTexts, MailIncidentTexts) {
  struct row {
    const char* incident;
    const char* owner;
    const char* remote;
  };
  const row rows[] = {
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { socket { address: \"10.0.0.1\" port: 25 } "
       "mail_from: \"sender\" rcpt_to: \"first\" rcpt_to: \"second\" }",
       "first", "10.0.0.1:25:sender"},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { socket { address: \"::1\" port: 25 } }", "", "[::1]:25"},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { mail_from: \"sender\" }", "", "sender"},
      {"origin: APP_PIRREL origin_pid: 1 mail_incident { socket { address: \"::1\" port: 25 } mail_from: \"\" }", "",
       "[::1]:25"},
      {"origin: APP_PIRREL origin_pid: 1 origin_label: \"ignored\" mail_incident { rcpt_to: \"r\" }", "r", ""},
      {"origin: APP_LOTUS origin_pid: 1 origin_label: \"lotus-1\" mail_incident { socket { address: \"10.0.0.1\" "
       "port: 25 } mail_from: \"s\" rcpt_to: \"r\" }",
       "lotus-1", "lotus-1"},
      {"origin: APP_LOTUS origin_pid: 1 mail_incident { mail_from: \"s\" rcpt_to: \"r\" }", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.incident);
    const auto texts = zv::mail_incident_texts(incident_of(r.incident));
    EXPECT_EQ(texts.owner, r.owner);
    EXPECT_EQ(texts.remote, r.remote);
  }
}

TEST(IncidentTexts, MailActionFlagsAndObject) {
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"", 0x80000},
      {"action: REPACKED", 0x80000},
      {"action: REJECTED", 0x80200},
      {"action: DISCARDED", 0x80200},
      {"action: CURED", 0x80008},
      {"action: QUARANTINED", 0x80400},
      {"action: DELETED", 0x80200},
  };
  for (const auto& [text, flags] : rows) {
    zv::MailIncident mail;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &mail));
    EXPECT_EQ(zv::mail_action_flags(mail), flags) << text;
  }
  zv::MailIncident unknown_action;
  ASSERT_TRUE(unknown_action.ParseFromString(std::string("\xa0\x01\x07", 3)));
  EXPECT_EQ(zv::mail_action_flags(unknown_action), 0x80000u);
  EXPECT_EQ(zv::http_block_flags, 0x1000000u);

  zv::MailIncident mail;
  EXPECT_EQ(zv::mail_incident_object(mail), "<unidentified email message>");
  mail.set_message_id("<m@example>");
  EXPECT_EQ(zv::mail_incident_object(mail), "<m@example>");
}

}  // namespace
