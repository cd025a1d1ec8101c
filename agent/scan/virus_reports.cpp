#include "agent/scan/virus_reports.hpp"

#include "agent/base/utils.hpp"
#include "runtime/text/hex.hpp"
#include "schemas/kv_appstat.pb.h"
#include "schemas/support/incident_texts.hpp"

namespace qe::stat {

uint32_t virus_type_code(int type)
{
    static constexpr uint32_t codes[] = {1, 2, 4, 5, 6, 7, 8, 9};
    return type >= 1 && type <= 8 ? codes[type - 1] : 0;
}

uint32_t scan_error_flags(int code)
{
    switch (code) {
    case 2: return 0x800020;
    case 6: case 7: case 9: return 0x20;
    case 8: case 10: return 0x40;
    case 20: return 0x80;
    case 21: return 0x100;
    case 22: return 0x3000;
    case 23: return 0x5000;
    case 24: return 0x11000;
    case 25: return 0x21000;
    case 26: return 0x10;
    case 30: case 32: case 33: return 0x20000000;
    case 31: case 48: return 0x20001000;
    case 34: case 37: return 0x2000000;
    case 36: return 0x4001000;
    case 40: return 0x40000000;
    case 41: case 42: case 44: return 0x80000000;
    case 43: return 0x10000000;
    case 47: return 0x400000;
    default: return 0xFFFFFFFF;
    }
}

void append_hex(std::string& out, const std::string& bytes)
{
    runtime::to_hex(out, bytes.data(), bytes.size(), true);
}

void ensure_report_utf8(zv::ScanReport& report)
{
    qe::utils::ensure_utf8(*report.mutable_object());
    for (auto& item : *report.mutable_item())
        ensure_report_utf8(item);
}

void set_scan_report_t::operator()(const zv::ScanReport& report, context_t& context) const
{
    std::string path;
    for (size_t i = 0; i < context.stack.size(); ++i) {
        if (i)
            path += "//";
        path += context.stack[i]->object();
    }
    for (const auto& virus : report.virus())
        context.callback->on_virus(context.app, context.pid, virus_type_code(int(virus.type())),
                                   scan_report_flag8(int(virus.type())) | context.flags, virus.name(), path,
                                   context.owner, context.user, context.sha1, context.sha256);
    context.sha1.clear();
    context.sha256.clear();
    for (const auto& item : report.item()) {
        context.stack.push_back(&item);
        (*this)(item, context);
        context.stack.pop_back();
    }
}

std::string remote_user_text(const qe_threat_t& threat)
{
    std::string user;
    if (threat.remote_ip)
        user = threat.remote_ip->to_string();
    if (threat.remote_domain) {
        if (!user.empty())
            user += ':';
        user += *threat.remote_domain;
    }
    if (threat.remote_user) {
        if (threat.remote_ip)
            user += threat.remote_domain ? '/' : ':';
        user += *threat.remote_user;
    }
    return user;
}

void virus_t::on_threat(const qe_threat_t& threat)
{
    const auto* entry = zv::threat_report_entry(threat);
    if (!entry)
        return;
    context_t context;
    context.app = entry->origin;
    context.pid = int32_t(entry->origin_pid);
    context.flags = zv::threat_flags(threat);
    zv::ScanReport report = *entry->scanreport;
    ensure_report_utf8(report);
    if (report.has_error())
        context.flags |= scan_error_flags(int(report.error()));
    if (threat.owner_uid)
        context.owner = qe::utils::get_user_name(uid_t(*threat.owner_uid));
    context.user = remote_user_text(threat);
    if (threat.sha1)
        append_hex(context.sha1, *threat.sha1);
    if (threat.sha256)
        append_hex(context.sha256, *threat.sha256);
    context.callback = callback_;
    context.stack.push_back(&report);
    set_scan_report(report, context);
}

void virus_t::on_incident(const zv::NetIncident& incident)
{
    context_t context;
    context.app = incident.origin();
    context.pid = incident.origin_pid();
    context.callback = callback_;
    zv::ScanReport report;
    if (incident.has_http_block() && incident.http_block().has_report()) {
        report = incident.http_block().report();
        ensure_report_utf8(report);
        report.set_object(incident.http_block().url());
        context.flags = zv::http_block_flags;
        context.user = zv::http_block_texts(incident).remote;
    } else if (incident.has_mail_incident() && incident.mail_incident().has_viruses() &&
               incident.mail_incident().viruses().scan_report_size() > 0) {
        const auto& mail = incident.mail_incident();
        report.set_object(zv::mail_incident_object(mail));
        for (const auto& attachment : mail.viruses().scan_report()) {
            auto& item = *report.add_item();
            item = attachment;
            ensure_report_utf8(item);
        }
        context.flags = zv::mail_action_flags(mail);
        const auto texts = zv::mail_incident_texts(incident);
        context.owner = texts.owner;
        context.user = texts.remote;
    } else {
        return;
    }
    context.stack.push_back(&report);
    set_scan_report(report, context);
}

void virus_t::on_app_stat(const zv::AppStat& stat)
{
    if (!stat.HasExtension(zv::kv_stat))
        return;
    for (const auto& error : stat.GetExtension(zv::kv_stat).error())
        callback_->on_virus(stat.app(), stat.pid(), 0, scan_error_flags(int(error.code())), "",
                            qe::utils::ensure_utf8(error.path()), "", "", "", "");
}

}  // namespace qe::stat
