#pragma once
// Found viruses, network incidents and engine errors as one finding each: the component that
// caused it, the flags that classify it, the object's path (archive members
// joined by "//"), the object's owner and the user on whose behalf it was
// handled. The callback (the statistics manager) makes VIRUS records of them.
//
// Lives on the io thread.

#include "schemas/application.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/support/threat_record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qe::stat {

// The type code of a virus type in VIRUS records; its flags are
// scan_report_flag8 of the type.
uint32_t virus_type_code(int type);
// The flags of a scan error; 0xFFFFFFFF for a code without a row.
uint32_t scan_error_flags(int code);
// Upper-case hexadecimal digits of `bytes`, appended.
void append_hex(std::string& out, const std::string& bytes);
// Every object of the tree valid UTF-8.
void ensure_report_utf8(zv::ScanReport& report);

class virus_t {
public:
    class callback_t {
    public:
        virtual void on_virus(zv::Application app, int32_t pid, uint32_t type_code, uint32_t flags,
                              const std::string& name, const std::string& path, const std::string& owner,
                              const std::string& user, const std::string& sha1, const std::string& sha256) = 0;

    protected:
        ~callback_t() = default;
    };

    explicit virus_t(callback_t* callback) : callback_(callback) {}

    void on_threat(const qe_threat_t& threat);
    void on_incident(const zv::NetIncident& incident);
    void on_app_stat(const zv::AppStat& stat);

private:
    callback_t* callback_;
};

// What a walk of a report tree reports with every virus.
struct context_t {
    std::vector<const zv::ScanReport*> stack;
    zv::Application app{};
    int32_t pid = 0;
    uint32_t flags = 0;
    std::string owner, user;
    virus_t::callback_t* callback = nullptr;
    std::string sha1, sha256;
};

// Reports the viruses of the report on top of the context's stack and of its
// nested items; only the top report's viruses carry the SHA texts.
struct set_scan_report_t {
    void operator()(const zv::ScanReport& report, context_t& context) const;
};
inline constexpr set_scan_report_t set_scan_report{};

// The user text of a threat's remote fields: "10.0.0.1:D/U", "10.0.0.1:U", "DU".
std::string remote_user_text(const qe_threat_t& threat);

}  // namespace qe::stat
