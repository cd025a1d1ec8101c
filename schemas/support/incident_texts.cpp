#include "schemas/support/incident_texts.hpp"

namespace zv {

namespace {

struct action_flags_row {
  MailIncident::Action action;
  std::uint32_t flags;
};

constexpr action_flags_row action_flags[] = {
    {MailIncident::REPACKED, 0x80000},  {MailIncident::REJECTED, 0x80200},    {MailIncident::DISCARDED, 0x80200},
    {MailIncident::CURED, 0x80008},     {MailIncident::QUARANTINED, 0x80400}, {MailIncident::DELETED, 0x80200},
};

// The endpoint text followed by ":" and the tail; either alone when the other
// is empty, so that no text starts or ends with a lone separator.
std::string endpoint_and(const std::string& endpoint, const std::string& tail) {
  if (endpoint.empty()) return tail;
  if (tail.empty()) return endpoint;
  return endpoint + ":" + tail;
}

}  // namespace

std::string ip_socket_text(const IPSocket& socket) {
  const std::string& address = socket.address();
  if (address.empty()) return {};
  const std::string port = std::to_string(socket.port());
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

std::vector<const ScanReport*> incident_scan_reports(const NetIncident& incident) {
  std::vector<const ScanReport*> reports;
  if (incident.has_http_block() && incident.http_block().has_report()) {
    reports.push_back(&incident.http_block().report());
  } else if (incident.has_mail_incident() && incident.mail_incident().has_viruses()) {
    for (const ScanReport& report : incident.mail_incident().viruses().scan_report()) reports.push_back(&report);
  }
  return reports;
}

std::uint32_t mail_action_flags(const MailIncident& mail) {
  for (const auto& row : action_flags)
    if (row.action == mail.action()) return row.flags;
  return action_flags[0].flags;
}

incident_texts http_block_texts(const NetIncident& incident) {
  if (!incident.has_connection()) return {};
  const Connection& connection = incident.connection();
  const std::string endpoint = connection.has_src_endpoint() ? ip_socket_text(connection.src_endpoint()) : "";
  return {"", endpoint_and(endpoint, connection.user())};
}

incident_texts mail_incident_texts(const NetIncident& incident) {
  if (incident.origin() == APP_LOTUS) return {incident.origin_label(), incident.origin_label()};
  const MailIncident& mail = incident.mail_incident();
  incident_texts texts;
  if (mail.rcpt_to_size() > 0) texts.owner = mail.rcpt_to(0);
  const std::string endpoint = mail.has_socket() ? ip_socket_text(mail.socket()) : "";
  texts.remote = endpoint_and(endpoint, mail.mail_from());
  return texts;
}

std::string mail_incident_object(const MailIncident& mail) {
  return mail.has_message_id() ? mail.message_id() : unidentified_mail_object;
}

}  // namespace zv
