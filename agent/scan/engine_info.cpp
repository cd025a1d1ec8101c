#include "agent/scan/engine_info.hpp"

#include "agent/base/utils.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/text/hex.hpp"
#include "schemas/session_appinfo.pb.h"
#include "schemas/talvid_appinfo.pb.h"

#include <boost/system/system_error.hpp>

#include <charconv>
#include <ctime>

namespace qe::stat {

namespace {

constexpr int korvel_app = 2;
constexpr int talvid_app = 52;
constexpr int session_app = 206;

bool to_unsigned(const std::string& text, unsigned& out)
{
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, out);
    return ec == std::errc() && end == last && !text.empty();
}

std::string utc_minutes(uint64_t timestamp)
{
    const time_t seconds = time_t(int32_t(uint32_t(timestamp)));
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char out[32];
    std::strftime(out, sizeof(out), "%Y%m%d%H%M", &fields);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The form "<major>.<digits><anything but a line end>": the major number's
// text and the last of the digits after the dot, in one pass with no
// recursion, however long the text.
bool split_version(const std::string& text, std::string& major, std::string& minor)
{
    size_t dot = 0;
    while (dot < text.size() && is_digit(text[dot]))
        ++dot;
    if (dot == 0 || dot == text.size() || text[dot] != '.')
        return false;
    size_t end = dot + 1;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    if (end == dot + 1 || text.find_first_of("\r\n", end) != std::string::npos)
        return false;
    major = text.substr(0, dot);
    minor = text.substr(end - 1, 1);
    return true;
}

}  // namespace

unsigned parse_core_engine_version(const std::string& text)
{
    std::string major_text, minor_text;
    unsigned major = 0, minor = 0, whole = 0;
    if (split_version(text, major_text, minor_text)) {
        if (to_unsigned(major_text, major) && to_unsigned(minor_text, minor)) {
            cf_log(cf_log_t::Debug, [&] {
                return "Core engine version major: " + std::to_string(major) + ", minor: " + std::to_string(minor);
            });
            return major * 100 + minor;
        }
    } else if (to_unsigned(text, whole)) {
        return whole;
    }
    cf_log(cf_log_t::Error, "Cannot parse core engine version: " + text);
    throw boost::system::system_error(zv::make_error_code(zv::EC_INVALID_STATE), "core engine version");
}

std::string bases_text(const zv::KVAppInfo& info, uint32_t& total)
{
    std::string out;
    total = 0;
    for (const auto& base : info.virus_base()) {
        if (base.load_result() != zv::EC_OK)
            continue;
        total += base.virus_records();
        const std::string& path = base.path();
        const auto slash = path.rfind('/');
        if (!out.empty())
            out += ' ';
        out += qe::utils::quote(slash == std::string::npos ? path : path.substr(slash + 1)) + " " +
               std::to_string(base.version()) + " " + utc_minutes(base.timestamp()) + " " +
               std::to_string(base.virus_records()) + " " +
               runtime::to_hex(base.md5().data(), base.md5().size(), true);
    }
    return out;
}

void korvel_t::on_app_info(const zv::AppInfo& info)
{
    switch (int(info.app())) {
    case talvid_app:
        if (info.HasExtension(zv::talvid_info) && info.GetExtension(zv::talvid_info).has_kv_adaptor_info())
            adaptor_ = info.GetExtension(zv::talvid_info).kv_adaptor_info();
        else
            adaptor_.reset();
        break;
    case session_app:
        forks_.clear();
        if (info.HasExtension(zv::session_info))
            for (const auto& fork : info.GetExtension(zv::session_info).fork())
                for (const auto& entry : fork.appinfo())
                    if (int(entry.app()) == korvel_app) {
                        forks_.push_back(entry.HasExtension(zv::kv_info) ? entry.GetExtension(zv::kv_info)
                                                                         : zv::KVAppInfo());
                        break;
                    }
        break;
    case korvel_app:
        if (info.has_exit_time())
            local_.reset();
        else
            local_ = info.HasExtension(zv::kv_info) ? info.GetExtension(zv::kv_info) : zv::KVAppInfo();
        break;
    default:
        return;
    }
    update();
}

void korvel_t::set_mesh_slave(bool mesh_slave)
{
    mesh_slave_ = mesh_slave;
    update();
}

void korvel_t::update()
{
    const auto& preferred = mesh_slave_ ? adaptor_ : local_;
    const zv::KVAppInfo* effective = nullptr;
    if (preferred && preferred->has_core_fingerprint())
        effective = &*preferred;
    for (size_t i = 0; !effective && i < forks_.size(); ++i)
        if (forks_[i].has_core_fingerprint())
            effective = &forks_[i];
    if (!effective && preferred)
        effective = &*preferred;
    if (!effective && !forks_.empty())
        effective = &forks_.front();

    if (!effective || !effective->has_core_fingerprint()) {
        if (effective)
            fingerprint_.clear();
        if (state_ == 1)
            callback_->on_engine_lost();
        state_ = effective ? 0 : 2;
        return;
    }
    if (state_ == 1 && effective->core_fingerprint() == fingerprint_)
        return;
    state_ = 1;
    fingerprint_ = effective->core_fingerprint();
    uint32_t total = 0;
    const std::string bases = bases_text(*effective, total);
    const std::string status = std::to_string(0x01010101u) + " " + qe::utils::quote("");
    // An engine without a readable version is still the engine in use: the
    // server gets version 0 (the Error line was logged once, for this
    // fingerprint).
    unsigned version = 0;
    try {
        version = parse_core_engine_version(effective->core_engine_version());
    } catch (const boost::system::system_error&) {
    }
    callback_->on_engine_info(version, total, bases, status);
}

}  // namespace qe::stat
