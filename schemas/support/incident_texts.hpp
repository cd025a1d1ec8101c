#pragma once
// What the statistics manager takes from a network or mail incident: its scan
// reports, the flags word, and the owner and remote texts of its virus reports.

#include "schemas/incident.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Flags word of the virus reports of an HTTP block.
inline constexpr std::uint32_t http_block_flags = 0x1000000;

// The object of a mail incident's virus reports when the mail has no message id.
inline constexpr const char* unidentified_mail_object = "<unidentified email message>";

// The endpoint as "address:port", "[address]:port" for IPv6, and the empty
// text for an empty address.
std::string ip_socket_text(const IPSocket& socket);

// The reports the incident counts and reports: the one report of an HTTP block
// blocked for a threat, every report of a mail incident for viruses, in order;
// none for any other incident.
std::vector<const ScanReport*> incident_scan_reports(const NetIncident& incident);

// The flags word of a mail incident's virus reports, from its action (an
// absent action reads as REPACKED).
std::uint32_t mail_action_flags(const MailIncident& mail);

struct incident_texts {
  std::string owner;
  std::string remote;
};

// An HTTP block: no owner; the remote text is the connection's source
// endpoint and its user, joined by ":".
incident_texts http_block_texts(const NetIncident& incident);

// A mail incident: for APP_LOTUS both texts are `origin_label` (empty without
// one); otherwise the owner is the first recipient and the remote text the
// socket and the sender, joined by ":".
incident_texts mail_incident_texts(const NetIncident& incident);

// `message_id`, or unidentified_mail_object when the mail has none.
std::string mail_incident_object(const MailIncident& mail);

}  // namespace zv
