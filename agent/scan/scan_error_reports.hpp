#pragma once
// The scan errors of the scanning service's scan information blocks, one
// finding each, with the requesting component, the object's owner and the
// requesting user. Lookup failures leave a field empty and never stop the
// reporting. Account names are looked up only for blocks with a scan error,
// and once per scan and uid.
//
// Lives on the io thread.

#include "schemas/application.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/scan_report.pb.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <utility>
#include <string>

namespace qe::stat {

// The account name of `uid`; a system error "getpwuid_r" without one.
std::string user_name_by_uid(uid_t uid);

// The report's own error unless it only says a limit was reached, else the
// first such error of its nested items, depth first; false without one.
bool find_report_error(const zv::ScanReport& report, int& code);

class scan_error_t {
public:
    class callback_t {
    public:
        virtual void on_scan_error(zv::Application app, int32_t pid, uint32_t flags, const std::string& path,
                                   const std::string& owner, const std::string& user) = 0;

    protected:
        ~callback_t() = default;
    };

    explicit scan_error_t(callback_t* callback) : callback_(callback) {}

    void on_scan_info(const lm::ScanInfo& info);

private:
    // The account name of `uid` for the scan `task`, empty without one.
    std::string user_name(uint32_t task, uid_t uid);

    callback_t* callback_;
    std::map<std::pair<uint32_t, uid_t>, std::string> names_;
};

}  // namespace qe::stat
