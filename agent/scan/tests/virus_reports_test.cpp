// Virus findings of threat records and engine error lists.

#include "agent/scan/virus_reports.hpp"
#include "agent/base/utils.hpp"

#include "schemas/kv_appstat.pb.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct recording_t : qe::stat::virus_t::callback_t {
    void on_virus(zv::Application app, int32_t pid, uint32_t type_code, uint32_t flags, const std::string& name,
                  const std::string& path, const std::string& owner, const std::string& user,
                  const std::string& sha1, const std::string& sha256) override
    {
        char head[64];
        std::snprintf(head, sizeof head, "%d:%d %u 0x%x", int(app), pid, type_code, flags);
        findings.push_back(std::string(head) + " " + name + " " + path + " [" + owner + "] [" + user + "] [" + sha1 +
                           "] [" + sha256 + "]");
    }
    std::vector<std::string> findings;
};

zv::ScanReport report_of(const std::string& object, std::vector<std::pair<int, std::string>> viruses)
{
    zv::ScanReport report;
    report.set_object(object);
    for (const auto& [type, name] : viruses) {
        auto& virus = *report.add_virus();
        virus.set_type(zv::VirusType(type));
        virus.set_name(name);
    }
    return report;
}

qe_threat_t::history_entry_t history(zv::FileEvent::ThreatEvent event, int origin, std::optional<zv::ScanReport> report)
{
    qe_threat_t::history_entry_t entry;
    entry.event = event;
    entry.origin = zv::Application(origin);
    entry.origin_pid = 11;
    entry.scanreport = std::move(report);
    return entry;
}

TEST(virus_reports, flag_tables)
{
    struct case_t {
        int type;
        uint32_t code, flags;
    } types[] = {{1, 1, 0x1}, {2, 2, 0x2}, {3, 4, 0x4}, {4, 5, 0x1}, {5, 6, 0x1}, {6, 7, 0x1}, {7, 8, 0x1}, {8, 9, 0x1}};
    for (const auto& c : types) {
        EXPECT_EQ(qe::stat::virus_type_code(c.type), c.code) << c.type;
        EXPECT_EQ(qe::stat::scan_report_flag8(c.type), c.flags) << c.type;
    }
    struct error_case_t {
        int code;
        uint32_t flags;
    } errors[] = {{2, 0x800020},       {6, 0x20},        {7, 0x20},         {9, 0x20},        {8, 0x40},
                  {10, 0x40},          {20, 0x80},       {21, 0x100},       {22, 0x3000},     {23, 0x5000},
                  {24, 0x11000},       {25, 0x21000},    {26, 0x10},        {30, 0x20000000}, {32, 0x20000000},
                  {33, 0x20000000},    {31, 0x20001000}, {48, 0x20001000},  {34, 0x2000000},  {37, 0x2000000},
                  {36, 0x4001000},     {40, 0x40000000}, {41, 0x80000000},  {42, 0x80000000}, {44, 0x80000000},
                  {43, 0x10000000},    {47, 0x400000},   {1, 0xFFFFFFFF},   {35, 0xFFFFFFFF}};
    for (const auto& c : errors)
        EXPECT_EQ(qe::stat::scan_error_flags(c.code), c.flags) << c.code;
}

TEST(virus_reports, remote_user_texts)
{
    struct case_t {
        bool ip;
        const char* domain;
        const char* user;
        std::string text;
    } cases[] = {{true, "D", "U", "10.0.0.1:D/U"}, {true, nullptr, "U", "10.0.0.1:U"}, {false, "D", "U", "DU"},
                 {true, "D", nullptr, "10.0.0.1:D"}, {false, nullptr, "U", "U"},       {false, nullptr, nullptr, ""}};
    for (const auto& c : cases) {
        qe_threat_t threat;
        if (c.ip)
            threat.remote_ip = boost::asio::ip::make_address("10.0.0.1");
        if (c.domain)
            threat.remote_domain = c.domain;
        if (c.user)
            threat.remote_user = c.user;
        EXPECT_EQ(qe::stat::remote_user_text(threat), c.text);
    }
}

TEST(virus_reports, a_threat_gives_one_finding_per_virus_of_its_first_report)
{
    recording_t callback;
    qe::stat::virus_t virus(&callback);
    auto top = report_of("/a", {{1, "Top"}});
    top.set_error(zv::ScanError(26));
    *top.add_item() = report_of("b", {{8, "Tool"}});
    *top.mutable_item(0)->add_item() = report_of("c\xff", {{2, "Deep"}});
    qe_threat_t threat;
    threat.history.push_back(history(zv::FileEvent::DETECT, 100, std::nullopt));
    threat.history.push_back(history(zv::FileEvent::DETECT, 200, top));
    threat.history.push_back(history(zv::FileEvent::CURE, 300, std::nullopt));
    threat.history.push_back(history(zv::FileEvent::DETECT, 400, report_of("/z", {{1, "Other"}})));
    threat.sha1 = std::string("\x0a\xbc", 2);
    threat.sha256 = std::string("\xff", 1);
    threat.remote_ip = boost::asio::ip::make_address("10.0.0.1");
    threat.remote_user = "U";
    virus.on_threat(threat);
    // 0x8 of the cure and 0x10 of the report's error on every finding.
    EXPECT_EQ(callback.findings,
              std::vector<std::string>({"200:11 1 0x19 Top /a [] [10.0.0.1:U] [0ABC] [FF]",
                                        "200:11 9 0x19 Tool /a//b [] [10.0.0.1:U] [] []",
                                        "200:11 2 0x1a Deep /a//b//c\\xFF [] [10.0.0.1:U] [] []"}));

    callback.findings.clear();
    qe_threat_t without_report;
    without_report.history.push_back(history(zv::FileEvent::CURE, 100, std::nullopt));
    virus.on_threat(without_report);
    EXPECT_TRUE(callback.findings.empty());
}

TEST(virus_reports, engine_errors)
{
    recording_t callback;
    qe::stat::virus_t virus(&callback);
    zv::AppStat stat;
    stat.set_app(zv::Application(2));
    stat.set_pid(4);
    auto& kv = *stat.MutableExtension(zv::kv_stat);
    kv.mutable_nclients()->set_base(0);
    for (auto [code, path] : {std::pair{7, "/x"}, std::pair{41, "/y"}}) {
        auto& error = *kv.add_error();
        error.set_code(zv::ScanError(code));
        error.set_path(path);
    }
    virus.on_app_stat(stat);
    EXPECT_EQ(callback.findings, std::vector<std::string>({"2:4 0 0x20  /x [] [] [] []", "2:4 0 0x80000000  /y [] [] [] []"}));
}

}  // namespace

namespace {

TEST(virus_reports, incidents)
{
    recording_t callback;
    qe::stat::virus_t virus(&callback);

    zv::NetIncident web;
    web.set_origin(zv::Application(21));
    web.set_origin_pid(5);
    auto& block = *web.mutable_http_block();
    block.set_url("http://h/x");
    block.set_direction(zv::HttpBlock::RESPONSE);
    block.set_bytes_passed_over(0);
    *block.mutable_report() = report_of("ignored", {{1, "W"}});
    auto& source = *web.mutable_connection()->mutable_src_endpoint();
    source.set_address("10.0.0.2");
    source.set_port(80);
    web.mutable_connection()->set_user("bob");
    virus.on_incident(web);

    zv::NetIncident mail;
    mail.set_origin(zv::Application(40));
    mail.set_origin_pid(6);
    auto& message = *mail.mutable_mail_incident();
    message.set_action(zv::MailIncident::QUARANTINED);
    message.set_mail_from("from@x");
    message.add_rcpt_to("to@x");
    *message.mutable_viruses()->add_scan_report() = report_of("att.zip", {{2, "M"}});
    virus.on_incident(mail);

    zv::NetIncident other;
    other.set_origin(zv::Application(21));
    other.set_origin_pid(5);
    other.mutable_connection_block();
    virus.on_incident(other);

    EXPECT_EQ(callback.findings,
              std::vector<std::string>({"21:5 1 0x1000001 W http://h/x [] [10.0.0.2:80:bob] [] []",
                                        "40:6 2 0x80402 M <unidentified email message>//att.zip [to@x] [from@x] [] []"}));
}

}  // namespace
