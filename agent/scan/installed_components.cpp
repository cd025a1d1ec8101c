#include "agent/scan/installed_components.hpp"

#include "agent/base/utils.hpp"
#include "frame/app/proto_utils.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

namespace qe::stat {

namespace {

constexpr int configd_app = 1;
constexpr int lumbra_app = 3;
constexpr int qeskan_app = 400;

std::string digits_of(uint64_t unix_seconds)
{
    const int64_t seconds = int64_t(uint32_t(unix_seconds));
    return runtime::timestamp_t(runtime::time::unix_epoch_ticks + seconds * runtime::time::ticks_per_second)
        .to_digits();
}

void append(std::string& text, const std::string& entry)
{
    if (!text.empty())
        text += ' ';
    text += entry;
}

void append_code(std::vector<uint8_t>& codes, unsigned code)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        codes.push_back(uint8_t(code >> shift));
}

}  // namespace

std::string real_exe_path(const zv::InstalledApp& app)
{
    std::string path = app.exe_path();
    static const std::string suffix = ".real";
    if (int(app.app()) == configd_app && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    return path;
}

void installation_t::on_app_info(const zv::AppInfo& info)
{
    if (!info.HasExtension(zv::root_info))
        return;
    const auto& list = info.GetExtension(zv::root_info).installed_app();
    bool same = list.size() == int(installed_.size());
    for (int i = 0; same && i < list.size(); ++i)
        same = cf_proto_equal(list.Get(i), installed_[size_t(i)]);
    if (same)
        return;
    installed_.assign(list.begin(), list.end());
    report();
}

void installation_t::suspend()
{
    if (suspended_)
        return;
    suspended_ = true;
    sent_ = false;
}

void installation_t::resume()
{
    if (!suspended_)
        return;
    suspended_ = false;
    report();
}

void installation_t::report()
{
    if (suspended_)
        return;
    std::vector<uint8_t> codes;
    std::string installed, modules;
    bool any_version = false;
    for (const auto& app : installed_)
        any_version = any_version || app.has_version();
    if (any_version)
        for (const auto& app : installed_) {
            const std::string path = real_exe_path(app);
            const std::string install_time = digits_of(app.install_time());
            const auto add_installed = [&](zv::Application which) {
                unsigned code = 0;
                if (!traits_.get_component_code(which, code))
                    return;
                append_code(codes, code);
                append(installed, std::to_string(code) + " " + install_time + " local " + qe::utils::quote(path));
            };
            add_installed(app.app());
            const auto slash = path.rfind('/');
            append(modules, qe::utils::quote(slash == std::string::npos ? path : path.substr(slash + 1)) + " " +
                                qe::utils::quote(app.exe_owner()) + " " + std::to_string(app.exe_size()) + " " +
                                (app.exe_md5().empty()
                                     ? qe::utils::quote("")
                                     : runtime::to_hex(app.exe_md5().data(), app.exe_md5().size(), true)) +
                                " " + install_time + " " + digits_of(app.modification_time()) + " " +
                                qe::utils::quote(app.version()) + " " + qe::utils::quote(""));
            if (int(app.app()) == lumbra_app)
                add_installed(zv::Application(qeskan_app));
        }
    if (codes != codes_) {
        codes_ = std::move(codes);
        sent_ = false;
    }
    if (installed != installed_text_) {
        installed_text_ = std::move(installed);
        sent_ = false;
    }
    if (modules != modules_text_) {
        modules_text_ = std::move(modules);
        sent_ = false;
    }
    if (sent_)
        return;
    callback_->on_installed_codes(codes_);
    callback_->on_installed(installed_text_);
    callback_->on_modules(modules_text_);
    sent_ = true;
}

}  // namespace qe::stat
