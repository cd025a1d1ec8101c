#include "agent/base/value_codecs.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "agent/base/utils.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/values/size_time_values.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/text/numbers.hpp"

namespace qe::conf {

namespace {

std::string current_failure_text()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return current_exception_text(e);
    } catch (...) {
        return exception_ptr_text(std::current_exception());
    }
}

// Runs `convert` and absorbs its failure into one Error line.
template <class Convert>
void guarded(const char* what, const std::string& value, bool secret, Convert&& convert)
{
    try {
        convert();
    } catch (...) {
        if (!cf_log_enabled(cf_log_t::Error))
            return;
        try {
            cf_log(cf_log_t::Error, std::string(what) + "\"" + loggable_value(value, secret) +
                                        "\": " + mask_value_in(current_failure_text(), value, secret));
        } catch (...) {  // the log never fails toward the caller
        }
    }
}

std::string seconds_text(uint64_t milliseconds)
{
    std::string out = runtime::to_string(milliseconds / 1000);
    if (const uint64_t rest = milliseconds % 1000) {
        out += '.';
        out += static_cast<char>('0' + rest / 100);
        out += static_cast<char>('0' + rest / 10 % 10);
        out += static_cast<char>('0' + rest % 10);
    }
    return out;
}

bool decode_mode(const std::string& text, int& out)
{
    if (text.size() != 1 || text[0] < '0' || text[0] > '2')
        return false;
    out = text[0] - '0';
    return true;
}

}  // namespace

std::string loggable_value(const std::string& value, bool secret)
{
    if (secret)
        return "***";
    std::string out;
    for (char c : value)
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    return out;
}

std::string mask_value_in(std::string text, const std::string& value, bool secret)
{
    if (!secret || value.empty())
        return text;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 3))
        text.replace(at, value.size(), "***");
    return text;
}

void decode_value(value_kind_t kind, const std::string& server_value, const value_sink_t& sink, bool secret)
{
    guarded("Cannot decode value: ", server_value, secret, [&] {
        if (kind == value_kind_t::absolute_path && !server_value.empty() && server_value.front() != '/') {
            cf_log(cf_log_t::Debug, [&] {
                return "Absolute path decoding: relative path: " +
                       qe::utils::path_quoted(loggable_value(server_value, secret));
            });
            return;
        }
        sink(server_value);
    });
}

void encode_value(value_kind_t kind, const std::string& local_value, const value_sink_t& sink, bool secret)
{
    guarded("Cannot encode value: ", local_value, secret, [&] {
        switch (kind) {
        case value_kind_t::interval:
            sink(seconds_text(cf_parse_time(local_value)));
            break;
        case value_kind_t::size:
            sink(runtime::to_string(cf_parse_size(local_value)));
            break;
        case value_kind_t::plain:
        case value_kind_t::absolute_path:
            sink(local_value);
            break;
        }
    });
}

bool decode_compression_mode(const std::string& text, int& out) { return decode_mode(text, out); }
bool decode_encryption_mode(const std::string& text, int& out) { return decode_mode(text, out); }

zv::FileAction decode_scan_action(unsigned code)
{
    static constexpr struct {
        unsigned code;
        zv::FileAction action;
    } actions[] = {
        {0, zv::FILE_ACTION_REPORT}, {1, zv::FILE_ACTION_CURE},   {2, zv::FILE_ACTION_QUARANTINE},
        {4, zv::FILE_ACTION_DELETE}, {8, zv::FILE_ACTION_IGNORE},
    };
    for (const auto& row : actions)
        if (row.code == code)
            return row.action;
    throw std::runtime_error("unknown action");
}

void for_each_list_item(list_mode_t mode, const std::string& value, const value_sink_t& sink)
{
    if (mode == list_mode_t::whole)
        sink(value);
    else if (mode == list_mode_t::comma_list)
        split_comma_list(value, sink);
}

void split_comma_list(const std::string& value, const value_sink_t& sink)
{
    if (value.empty()) {
        sink(value);
        return;
    }
    std::vector<runtime::lstr_t> items;
    runtime::lstr_t(value).split(items, runtime::lstr_t(",", 1), true);
    for (const auto& item : items)
        sink(item.to_string());
}

}  // namespace qe::conf
