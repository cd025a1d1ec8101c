#include "proto/a2s/server_command_decoders.hpp"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "proto/cmd/handler.hpp"
#include "proto/cmd/number_param.hpp"
#include "proto/text/errors.hpp"
#include "runtime/text/ascii_case.hpp"
#include "runtime/time/time_units.hpp"

namespace network::proto::a2s {

namespace {

using exceptions_namespace::text_protocol_error;
using runtime::lstr_t;
using base_impl = cmd::handler::base_impl;

const lstr_t products_xml("products-xml", 12);

}  // namespace

snf_update_t parse_snf_update_body(const lstr_t& body)
{
    snf_update_t out;
    lstr_t list = body;
    {
        lstr_t rest = body;
        const lstr_t head = rest.cut(':', false);
        const lstr_t marker = rest.cut(':', false);
        if (marker.iequals(products_xml)) {
            rest.rcut(':', false);  // the last token, ignored
            const lstr_t closing = rest.rcut(':', false);
            if (!closing.iequals(products_xml))
                text_protocol_error::raise("invalid SNF_UPDATE command: malformed products-xml section");
            out.description = rest.to_string();
            list = head;
        }
    }
    if (!list.empty() && list[list.len - 1] == '\n')
        list.len -= 1;
    std::vector<lstr_t> parts;
    list.split(parts, lstr_t(" \n", 2), true);
    std::vector<std::string> tokens;
    for (const lstr_t& part : parts)
        if (!part.empty())
            tokens.push_back(part.to_string());
    auto token = [&](size_t i) -> const std::string& {
        static const std::string none;
        return i < tokens.size() ? tokens[i] : none;
    };
    out.number = cmd::decimal_param<unsigned long long>(token(0));
    out.value = boost::lexical_cast<int>(token(1));
    if ((tokens.size() - 2) % 3 != 0)
        text_protocol_error::raise("invalid SNF_UPDATE command: malformed file list");
    out.files.reserve(128);
    for (size_t i = 2; i + 2 < tokens.size(); i += 3) {
        file_state_t file;
        file.number = cmd::decimal_param<unsigned int>(tokens[i]);
        file.second = tokens[i + 1];
        file.first = tokens[i + 2];
        out.files.push_back(std::move(file));
    }
    return out;
}

update_mode_t force_update_mode(const std::string& parameter)
{
    return parameter == "F" ? update_full : parameter == "A" ? update_all : update_default;
}

srs_update_t parse_srs_update(const lstr_t& params, unsigned major, unsigned minor)
{
    const auto p = base_impl::split_params(params, true);
    srs_update_t out;
    const bool current = major > 3 || (major == 3 && minor >= 1);
    const bool ranged = major > 2 || (major == 2 && minor >= 9);
    if (current) {
        base_impl::check_param_count_zu(1, p.size(), "SRS_UPDATE", 0);
        const lstr_t flag(p[0]);
        if (flag.iequals(lstr_t("E")))
            out.finish = true;
        else if (flag.iequals(lstr_t("L")))
            out.finish = out.acknowledge = true;
        else if (flag.iequals(lstr_t("I")))
            out.acknowledge = true;
        else
            text_protocol_error::raise("SRS_UPDATE: unknown flag '%s'", p[0].c_str());
    } else if (ranged) {
        base_impl::check_param_count_zu(4, p.size(), "SRS_UPDATE", 0);
        out.range = p[1];
        out.total_text = p[2];
        lstr_t range(out.range);
        out.start = cmd::decimal_param<uint32_t>(range.cut(':', false).to_string());
        out.end = cmd::decimal_param<uint32_t>(range.cut(':', false).to_string());
        out.total = cmd::decimal_param<uint32_t>(out.total_text.empty() ? std::string() : out.total_text.substr(1));
        // Validated before any acknowledgement is queued: a reversed range
        // would wrap to a huge size.
        if (out.start > out.end || out.end > out.total)
            text_protocol_error::raise("SRS_UPDATE: invalid range '%s' of '%s'", out.range.c_str(),
                                       out.total_text.c_str());
    } else {
        base_impl::check_param_count_zu(2, p.size(), "SRS_UPDATE", 0);
    }
    return out;
}

std::map<std::string, std::string> parse_message_body(const lstr_t& body)
{
    std::map<std::string, std::string> out;
    lstr_t rest = body;
    while (!rest.empty()) {
        lstr_t line = rest.next_token(lstr_t("\r\n", 2), false);
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        if (eq == lstr_t::npos)
            continue;
        out.emplace(std::string(line.ptr, eq), std::string(line.ptr + eq + 1, line.len - eq - 1));
    }
    return out;
}

int64_t saturated_sub(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

int64_t saturated_add(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

time_decision_t decide_time_sync(int64_t now, int64_t server_time, int64_t half_rtt)
{
    time_decision_t d;
    d.offset = saturated_sub(now, server_time);
    const int64_t magnitude = d.offset < 0 ? saturated_sub(0, d.offset) : d.offset;
    if (magnitude < half_rtt)
        d.reason = "Timesync. Offset is less than half of RTT, keep time as is";
    else if (magnitude < runtime::time::ticks_per_second)
        d.reason = "Timesync. Offset is too small, keep time as is";
    else
        d.apply = true;
    return d;
}

peruser_groups_t parse_peruser_config_list(const std::vector<std::string>& params)
{
    peruser_groups_t groups;
    if (params.empty() || params[0].empty())
        return groups;
    if (params.size() == 1)
        text_protocol_error::raise("invalid \"%s\" command because of invalid parameters number (found #%u)",
                                   "PERUSERCFGLIST", 1u);
    for (const std::string& p : params) {
        const bool digits = std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!p.empty() && digits) {
            groups.push_back({cmd::decimal_param<unsigned>(p), {}});
        } else {
            if (groups.empty())
                text_protocol_error::raise("invalid \"%s\" command because of list must start with component number",
                                           "PERUSERCFGLIST");
            groups.back().names.push_back(p);
        }
    }
    if (groups.back().names.empty())
        text_protocol_error::raise("invalid \"%s\" command because of last list is empty", "PERUSERCFGLIST");
    return groups;
}

namespace {

const char* const secret_words[] = {"password", "passwd", "passphrase", "pwd", "secret", "token", "credential"};

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// The length of the secret word at `i` of `text`, 0 when none starts there.
size_t secret_word_at(const std::string& text, size_t i)
{
    for (const char* word : secret_words) {
        const size_t n = std::strlen(word);
        if (i + n <= text.size() && lstr_t(text.data() + i, n).iequals(lstr_t(word, n)))
            return n;
    }
    return 0;
}

// Where the value after the name ending at `i` starts and ends; false when
// no value follows.
bool secret_value(const std::string& text, size_t i, size_t& begin, size_t& end)
{
    auto blank = [&](size_t k) { return k < text.size() && (text[k] == ' ' || text[k] == '\t'); };
    if (i < text.size() && (text[i] == '"' || text[i] == '\''))
        ++i;  // the quote closing a quoted name
    while (blank(i))
        ++i;
    if (i >= text.size())
        return false;
    if (text[i] == '>') {  // an element: its text up to the next tag
        begin = i + 1;
        end = text.find('<', begin);
        if (end == std::string::npos)
            end = text.size();
        return true;
    }
    if (text[i] != '=' && text[i] != ':')
        return false;
    ++i;
    while (blank(i))
        ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        begin = i + 1;
        end = text.find(text[i], begin);
        if (end == std::string::npos)
            end = text.size();
        return true;
    }
    begin = end = i;
    while (end < text.size() && !std::strchr(" \t\r\n,;&<>\"')}", text[end]))
        ++end;
    return true;
}

// The start of the first name holding a secret word with a value of its
// own inside [begin, end), else `end`.
size_t next_secret_pair(const std::string& text, size_t begin, size_t end)
{
    for (size_t k = begin; k < end; ++k) {
        const size_t n = secret_word_at(text, k);
        if (n == 0)
            continue;
        size_t first = k, last = k + n;
        while (first > begin && name_char(text[first - 1]))
            --first;
        while (last < text.size() && name_char(text[last]))
            ++last;
        size_t b = 0, e = 0;
        if (secret_value(text, last, b, e))
            return first;
        k = last - 1;
    }
    return end;
}

// Masks the password of every "scheme://user:password@" in `text`.
void mask_userinfo(std::string& text)
{
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const size_t start = at + 3;
        size_t stop = start;
        while (stop < text.size() && !std::strchr("/ \t\r\n\"'<>", text[stop]))
            ++stop;
        const size_t sign = text.rfind('@', stop == start ? start : stop - 1);
        if (sign == std::string::npos || sign < start)
            continue;
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon > sign)
            continue;
        text.replace(colon + 1, sign - colon - 1, "***");
    }
}

}  // namespace

std::string mask_secrets(const lstr_t& text)
{
    std::string out = text.to_string();
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t n = secret_word_at(out, i);
        if (n == 0)
            continue;
        size_t first = i;  // the name around the word
        while (first > 0 && name_char(out[first - 1]))
            --first;
        size_t last = i + n;
        while (last < out.size() && name_char(out[last]))
            ++last;
        size_t begin = 0, end = 0;
        // A closing tag is followed by the text after the element, not its value.
        const bool closing = first > 0 && out[first - 1] == '/';
        if (!closing && secret_value(out, last, begin, end)) {
            // A value that runs into another secret pair (an unclosed quote)
            // ends there, so that the inner pair is masked on its own.
            end = std::min(end, next_secret_pair(out, begin, end));
            out.replace(begin, end - begin, "***");
            i = begin + 2;
        } else {
            i = last - 1;
        }
    }
    mask_userinfo(out);
    return out;
}

std::string masked_config_text(const cfg::config_t& tree, int format)
{
    std::string out;
    tree.write(out, format, true);
    return out;
}

}  // namespace network::proto::a2s
