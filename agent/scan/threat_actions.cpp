#include "agent/scan/threat_actions.hpp"

#include "frame/app/error_mapping.hpp"

namespace qe::scan {

namespace {

struct priority_row_t {
    zv::VirusType type;
    int priority;
};

constexpr priority_row_t priorities[] = {
    {zv::KV_KNOWN_VIRUS, 1000}, {zv::KV_VIRUS_MODIFICATION, 900}, {zv::KV_ADWARE, 500}, {zv::KV_DIALER, 400},
    {zv::KV_JOKE, 300},         {zv::KV_RISKWARE, 200},           {zv::KV_HACKTOOL, 100}, {zv::KV_UNKNOWN_VIRUS, 10},
};

void find_in(const zv::ScanReport& report, const zv::Virus*& chosen, int& best)
{
    for (const auto& virus : report.virus()) {
        const int priority = virus_priority(virus.type());
        if (priority > best) {
            best = priority;
            chosen = &virus;
        }
    }
    for (const auto& item : report.item())
        find_in(item, chosen, best);
}

// The primary and secondary actions of a virus type.
std::pair<zv::FileAction, zv::FileAction> actions_for(zv::VirusType type, const lm::ActionSet& actions)
{
    switch (type) {
    case zv::KV_KNOWN_VIRUS:
    case zv::KV_VIRUS_MODIFICATION:
        return {actions.on_known_virus(), actions.on_incurable()};
    case zv::KV_UNKNOWN_VIRUS:
        return {actions.on_suspicious(), zv::FILE_ACTION_REPORT};
    case zv::KV_ADWARE:
        return {actions.on_adware(), zv::FILE_ACTION_REPORT};
    case zv::KV_DIALER:
        return {actions.on_dialers(), zv::FILE_ACTION_REPORT};
    case zv::KV_JOKE:
        return {actions.on_jokes(), zv::FILE_ACTION_REPORT};
    case zv::KV_RISKWARE:
        return {actions.on_riskware(), zv::FILE_ACTION_REPORT};
    case zv::KV_HACKTOOL:
        return {actions.on_hacktools(), zv::FILE_ACTION_REPORT};
    }
    return {zv::FILE_ACTION_REPORT, zv::FILE_ACTION_REPORT};
}

// Inside an archive or a mail file nothing is cured or deleted in place.
zv::ThreatOp container_rule(const zv::ScanReport& report, zv::ThreatOp op)
{
    if (!report.has_archive() ||
        (report.archive().type() != zv::KV_ARCHIVE && report.archive().type() != zv::KV_MAIL))
        return op;
    switch (op) {
    case zv::THREAT_OP_CURE:
        return zv::THREAT_OP_REPORT;
    case zv::THREAT_OP_CURE_OR_QUARANTINE:
    case zv::THREAT_OP_CURE_OR_DELETE:
    case zv::THREAT_OP_DELETE:
        return zv::THREAT_OP_QUARANTINE;
    default:
        return op;
    }
}

}  // namespace

int virus_priority(int type)
{
    for (const auto& row : priorities)
        if (row.type == type)
            return row.priority;
    return 0;
}

const zv::Virus* find_most_severe_virus(const zv::ScanReport& report)
{
    const zv::Virus* chosen = nullptr;
    int best = 0;
    find_in(report, chosen, best);
    return chosen;
}

zv::ThreatOp threat_op_for_actions(zv::FileAction primary, zv::FileAction secondary)
{
    switch (primary) {
    case zv::FILE_ACTION_CURE:
        if (secondary == zv::FILE_ACTION_QUARANTINE)
            return zv::THREAT_OP_CURE_OR_QUARANTINE;
        if (secondary == zv::FILE_ACTION_DELETE)
            return zv::THREAT_OP_CURE_OR_DELETE;
        return zv::THREAT_OP_CURE;
    case zv::FILE_ACTION_QUARANTINE:
        return zv::THREAT_OP_QUARANTINE;
    case zv::FILE_ACTION_DELETE:
        return zv::THREAT_OP_DELETE;
    case zv::FILE_ACTION_IGNORE:
        return zv::THREAT_OP_IGNORE;
    default:
        return zv::THREAT_OP_REPORT;
    }
}

zv::ThreatOp threat_op_for_report(const zv::ScanReport& report, const lm::ActionSet& actions)
{
    const auto* virus = find_most_severe_virus(report);
    if (!virus)
        throw cf_exception_t("No threat found in a threat report", zv::make_error_code(zv::EC_PROTOCOL_VIOLATION));
    const auto [primary, secondary] = actions_for(virus->type(), actions);
    return container_rule(report, threat_op_for_actions(primary, secondary));
}

bool report_has_error(const zv::ScanReport& report)
{
    if (report.has_error())
        return true;
    for (const auto& item : report.item())
        if (report_has_error(item))
            return true;
    return false;
}

}  // namespace qe::scan
