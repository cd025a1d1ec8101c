#include "schemas/support/threat_record.hpp"

namespace zv {

namespace {

struct event_flags_row {
  FileEvent::ThreatEvent event;
  std::uint32_t flags;
};

constexpr event_flags_row event_flags[] = {
    {FileEvent::DETECT, 0},       {FileEvent::CURE, 0x8},   {FileEvent::QUARANTINE, 0x400},
    {FileEvent::DELETE, 0x200},   {FileEvent::IGNORE, 0x800}, {FileEvent::WAS_RECAPTURED, 0},
};

std::time_t low_32_bits(std::uint64_t time) { return static_cast<std::time_t>(static_cast<std::uint32_t>(time)); }

}  // namespace

threat_conversion threat_from_file_threat(const FileThreat& threat) {
  threat_conversion out;
  qe_threat_t& record = out.threat;
  record.moment = low_32_bits(threat.detection_time());
  if (threat.has_uid()) record.owner_uid = threat.uid();
  if (threat.has_owner()) record.owner_user = threat.owner();
  if (threat.has_sha1()) record.sha1 = threat.sha1();
  if (threat.has_sha256()) record.sha256 = threat.sha256();
  if (threat.has_who()) {
    const RemoteUser& who = threat.who();
    if (who.has_ip()) {
      boost::system::error_code error;
      const auto address = boost::asio::ip::make_address(who.ip(), error);
      if (error)
        out.warning = "Remote user IP: " + error.message() + ": " + who.ip();
      else
        record.remote_ip = address;
    }
    if (who.has_user()) record.remote_user = who.user();
    if (who.has_domain()) record.remote_domain = who.domain();
  }
  record.history.reserve(threat.history_size());
  for (const FileEvent& event : threat.history()) {
    qe_threat_t::history_entry_t& entry = record.history.emplace_back();
    entry.moment = low_32_bits(event.event_time());
    entry.origin = event.origin();
    entry.origin_pid = event.origin_pid();
    entry.event = event.event();
    if (event.has_result()) {
      entry.error = event.result().code();
      entry.error_what = event.result().what();
    }
    if (event.has_report()) entry.scanreport = event.report();
    if (event.has_neutralized()) entry.neutralized = event.neutralized();
  }
  return out;
}

std::uint32_t threat_event_flags(FileEvent::ThreatEvent event) {
  for (const auto& row : event_flags)
    if (row.event == event) return row.flags;
  return 0;
}

std::uint32_t threat_flags(const qe_threat_t& threat) {
  std::uint32_t flags = 0;
  for (const auto& entry : threat.history) flags |= threat_event_flags(entry.event);
  return flags;
}

const qe_threat_t::history_entry_t* threat_report_entry(const qe_threat_t& threat) {
  for (const auto& entry : threat.history)
    if (entry.scanreport) return &entry;
  return nullptr;
}

}  // namespace zv
