#pragma once
// The operation the agent asks the scanning service to carry out on a found
// threat: the most severe virus of the report chooses a pair of actions from
// the request's action set, the pair an operation, and a threat inside an
// archive or mail file is never cured in place.

#include "schemas/action.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/scan_report.pb.h"

namespace qe::scan {

// Higher is more severe; 0 for no virus or a type outside the table.
int virus_priority(int type);

// The first virus of highest priority, the report's own before its items,
// each item depth first; null when no virus has a priority.
const zv::Virus* find_most_severe_virus(const zv::ScanReport& report);

zv::ThreatOp threat_op_for_actions(zv::FileAction primary, zv::FileAction secondary);

// The operation for a threat report; throws cf_exception_t "No threat found
// in a threat report" (EC_PROTOCOL_VIOLATION) when it names no usable virus.
zv::ThreatOp threat_op_for_report(const zv::ScanReport& report, const lm::ActionSet& actions);

// The report or one of its items, at any depth, carries a scan error.
bool report_has_error(const zv::ScanReport& report);

}  // namespace qe::scan
