#pragma once
// The agent's threat record, filled from a FileThreat of the configuration
// daemon or from the scanning service's threats database, and what the
// statistics manager derives from it.

#include "schemas/threat.pb.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// One threat with its history; a fresh record has every optional field absent,
// `moment` 0 and an empty history. Times are the low 32 bits of the source's.
struct qe_threat_t {
  struct history_entry_t {
    std::time_t moment = 0;
    zv::Application origin = zv::APP_CONFIGD;
    std::uint32_t origin_pid = 0;
    zv::FileEvent::ThreatEvent event = zv::FileEvent::DETECT;
    std::optional<zv::ScanReport> scanreport;
    std::optional<bool> neutralized;
    zv::ErrorCode error = zv::EC_OK;  // a code of the "zv.Error" category; EC_OK for none
    std::string error_what;
  };

  std::time_t moment = 0;
  std::optional<std::string> sha1;
  std::optional<std::uint32_t> owner_uid;
  std::optional<std::string> owner_user;
  std::optional<boost::asio::ip::address> remote_ip;
  std::optional<std::string> remote_user;
  std::optional<std::string> remote_domain;
  std::vector<history_entry_t> history;
  std::optional<std::string> sha256;
};

namespace zv {

struct threat_conversion {
  qe_threat_t threat;
  // Set when `who.ip` is no numeric address: the warning the link logs under
  // its prefix, "Remote user IP: " + reason + ": " + the text; the record
  // then has no address.
  std::optional<std::string> warning;
};

// The agent's record of `threat`; `locked` is not carried over.
threat_conversion threat_from_file_threat(const FileThreat& threat);

// The action flags an event adds to the flags word of the threat's virus
// reports (0 for a number that is no event).
std::uint32_t threat_event_flags(FileEvent::ThreatEvent event);

// The bitwise OR of the flags of every event of the history.
std::uint32_t threat_flags(const qe_threat_t& threat);

// The first history entry, in order, that carries a scan report: its report
// is walked and its origin names the reporter. Null when none has one, and
// the threat then yields no virus report.
const qe_threat_t::history_entry_t* threat_report_entry(const qe_threat_t& threat);

}  // namespace zv
