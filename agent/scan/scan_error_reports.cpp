#include "agent/scan/scan_error_reports.hpp"

#include "agent/scan/virus_reports.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

namespace qe::stat {

namespace {

bool is_limit_error(int code)
{
    return (code >= 30 && code <= 34) || code == 37 || code == 40;
}

}  // namespace

std::string user_name_by_uid(uid_t uid)
{
    std::vector<char> buffer(128);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        throw errno_error(error, "getpwuid_r");
    return entry.pw_name;
}

bool find_report_error(const zv::ScanReport& report, int& code)
{
    if (report.has_error() && !is_limit_error(int(report.error()))) {
        code = int(report.error());
        return true;
    }
    for (const auto& item : report.item())
        if (find_report_error(item, code))
            return true;
    return false;
}

std::string scan_error_t::user_name(uint32_t task, uid_t uid)
{
    // A scan whose end is never seen leaves its names behind: bounded.
    if (names_.size() >= 1024)
        names_.clear();
    const auto [at, added] = names_.try_emplace({task, uid});
    if (added) {
        try {
            at->second = user_name_by_uid(uid);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Debug, "[scan_error] ", [&] { return current_exception_text(e); });
        }
    }
    return at->second;
}

void scan_error_t::on_scan_info(const lm::ScanInfo& info)
{
    if (!info.has_details())
        return;
    const auto& details = info.details();
    for (const auto& element : info.report()) {
        const auto& report = element.scanreport();
        int code = 0;
        if (!find_report_error(report, code))
            continue;
        // A copy: the owner's look-up may empty the names.
        const std::string user = user_name(info.task_id(), uid_t(details.origin_uid()));
        std::string owner;
        try {
            struct stat st {};
            if (::lstat(report.object().c_str(), &st) != 0)
                throw boost::filesystem::filesystem_error(
                    "lstat", report.object(), errno_code());
            owner = user_name(info.task_id(), st.st_uid);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Debug, "[scan_error] ", [&] { return current_exception_text(e); });
        }
        callback_->on_scan_error(details.origin(), int32_t(details.origin_pid()), scan_error_flags(code),
                                 report.object(), owner, user);
    }
    if (info.state() == lm::SCAN_STATE_FINISHED)
        std::erase_if(names_, [&](const auto& entry) { return entry.first.first == info.task_id(); });
}

}  // namespace qe::stat
