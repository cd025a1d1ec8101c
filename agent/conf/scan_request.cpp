#include "agent/conf/scan_request.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <typeinfo>
#include <unistd.h>

#include "agent/base/value_codecs.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/text/quote.hpp"
#include "schemas/support/json_text.hpp"

namespace {

using settings_map_t = std::map<std::string, std::string>;

// Keys and values alternate; the first value of a key wins, a last key
// without a value is dropped.
settings_map_t read_pairs(const std::string& settings)
{
    const boost::escaped_list_separator<char> separator("", " ", "\"");
    const boost::tokenizer<boost::escaped_list_separator<char>> tokens(settings, separator);
    settings_map_t pairs;
    for (auto token = tokens.begin(); token != tokens.end();) {
        const std::string key = *token;
        if (++token == tokens.end())
            break;
        pairs.emplace(key, *token);
        ++token;
    }
    return pairs;
}

const std::string* find(const settings_map_t& pairs, const char* key)
{
    const auto found = pairs.find(key);
    return found == pairs.end() ? nullptr : &found->second;
}

bool read_bool(const std::string& value) { return boost::lexical_cast<bool>(value); }

int32_t read_int(const std::string& value) { return boost::lexical_cast<int32_t>(value); }

// A setting of an unsigned field: a negative number does not fit it.
uint32_t read_unsigned(const std::string& value)
{
    const int32_t number = read_int(value);
    if (number < 0)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
    return static_cast<uint32_t>(number);
}

zv::FileAction read_action(const std::string& value)
{
    return qe::conf::decode_scan_action(static_cast<unsigned>(read_int(value)));
}

template <class Add>
void read_paths(const std::string& value, Add add)
{
    qe::conf::for_each_list_item(qe::conf::list_mode_t::comma_list, value, [&](const std::string& item) {
        std::string path;
        runtime::quote::dequote(runtime::lstr_t(item), path);
        add(path);
    });
}

// Everything a fixed scan of the system covers: PATH's directories (empty
// ones kept) and the usual system folders, each once, in byte order.
std::set<std::string> default_scan_paths()
{
    const char* path = std::getenv("PATH");
    if (!path)
        throw std::logic_error("PATH is not set");
    std::set<std::string> dirs{"/bin", "/sbin",    "/usr/bin",       "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                               "/lib", "/usr/lib", "/usr/local/lib", "/opt",      "/boot",          "/var/mail",
                               "/tmp", "/var/tmp"};
    const std::string text = path;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        dirs.insert(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return dirs;
}

const std::string& required(const settings_map_t& pairs, const char* key)
{
    static const std::string missing;  // fails the boolean read as a missing key must
    const auto* value = find(pairs, key);
    return value ? *value : missing;
}

}  // namespace

qe_scan_request_t qe_convert_scan_request_from_qe(const std::string& settings)
{
    const settings_map_t pairs = read_pairs(settings);
    qe_scan_request_t out;
    lm::ScanRequest& request = out.request;
    lm::ActionSet& actions = out.actions;
    request.set_origin(zv::APP_QESKAN);
    request.set_origin_pid(static_cast<uint32_t>(getpid()));

    if (const auto* value = find(pairs, "QESkanPaths"))
        read_paths(*value, [&](const std::string& path) { request.add_included_path(path); });
    if (const auto* value = find(pairs, "ExcludeFileAndPaths"))
        read_paths(*value, [&](const std::string& path) { request.add_excluded_path(path); });
    if (request.included_path_size() == 0) {
        const bool removable = read_bool(required(pairs, "ScanRemovable"));
        const bool fixed = read_bool(required(pairs, "ScanFixed"));
        if (removable || fixed) {
            request.add_included_path("/");
        } else {
            for (const auto& dir : default_scan_paths())
                request.add_included_path(dir);
        }
    }
    if (const auto* value = find(pairs, "ScanBoot"); value && read_bool(*value))
        request.add_boot_dev_path("*");
    request.set_scan_processes(true);
    if (const auto* value = find(pairs, "FollowSymbolicLinks"))
        request.set_follow_symlinks(read_bool(*value));

    if (const auto* value = find(pairs, "InfectedFiles"))
        actions.set_on_known_virus(read_action(*value));
    if (const auto* value = find(pairs, "IncurableFiles"); value && actions.on_known_virus() == zv::FILE_ACTION_CURE)
        actions.set_on_incurable(read_action(*value));
    using setter_t = void (lm::ActionSet::*)(zv::FileAction);
    const std::pair<const char*, setter_t> classes[] = {
        {"SuspiciousFiles", &lm::ActionSet::set_on_suspicious}, {"ActionAdware", &lm::ActionSet::set_on_adware},
        {"ActionDialers", &lm::ActionSet::set_on_dialers},      {"ActionJokes", &lm::ActionSet::set_on_jokes},
        {"ActionRiskware", &lm::ActionSet::set_on_riskware},    {"ActionHacktools", &lm::ActionSet::set_on_hacktools},
    };
    for (const auto& [key, set] : classes)
        if (const auto* value = find(pairs, key))
            (actions.*set)(read_action(*value));

    if (const auto* value = find(pairs, "MaxTimeMills"))
        request.set_scan_timeout_ms(read_unsigned(*value));
    if (const auto* value = find(pairs, "ScanHeuristic"))
        request.set_heuristic_analysis(read_bool(*value));
    if (const auto* value = find(pairs, "MaxCompressionRatio"))
        request.set_max_compression_ratio(read_unsigned(*value));
    const auto* max_level = find(pairs, "MaxArchLevel");
    if (max_level)
        request.set_packer_max_level(read_unsigned(*max_level));
    using level_t = void (lm::ScanRequest::*)(uint32_t);
    const std::pair<const char*, level_t> levels[] = {
        {"CheckEMailFiles", &lm::ScanRequest::set_mail_max_level},
        {"CheckContainer", &lm::ScanRequest::set_container_max_level},
        {"CheckArchives", &lm::ScanRequest::set_archive_max_level},
    };
    for (const auto& [key, set] : levels) {
        const auto* value = find(pairs, key);
        if (!value)
            continue;
        if (!read_bool(*value))
            (request.*set)(0);
        else if (max_level)
            (request.*set)(request.packer_max_level());
    }

    const auto* interactive = find(pairs, "ScanInteractive");
    out.interactive = interactive && read_bool(*interactive);
    out.report_clean = out.report_errors = out.report_threats = out.interactive;

    if (const auto* type = find(pairs, "ScanType")) {
        const std::pair<const char*, zv::QeskanType> types[] = {
            {"fast", zv::QESKAN_FAST}, {"full", zv::QESKAN_FULL}, {"custom", zv::QESKAN_CUSTOM}};
        for (const auto& [name, value] : types)
            if (*type == name)
                request.set_comment(zv::qeskan_comment_json(value));
    }
    return out;
}
