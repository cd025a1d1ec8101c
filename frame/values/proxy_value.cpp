#include "frame/values/proxy_value.hpp"

#include <boost/regex.hpp>

namespace {

const boost::regex& proxy_pattern()
{
    static const boost::regex pattern(
        "(?:([[:alpha:]]+)://)?"
        "(?:([^:@]+):([^:@]+)@)?"
        "([[:alnum:]](?:[-[:alnum:]]*[[:alnum:]])?(?:\\.[[:alnum:]](?:[-[:alnum:]]*[[:alnum:]])?)*\\.?)"
        ":([0-9]+)");
    return pattern;
}

const boost::regex& url_password_pattern()
{
    static const boost::regex pattern(R"(((?:^|://|[\s,;"'])[^:@/\s,;"']+):(?!//)[^@\s]*@)");
    return pattern;
}

std::string print(const zv::Proxy& value, bool mask_password)
{
    if (value.type() != zv::Proxy::PROXY_TYPE_HTTP)
        return {};
    std::string out = "http://";
    if (value.has_user() && value.has_password())
        out += cf_escape_userinfo(value.user()) + ":" +
               (mask_password ? std::string("***") : cf_escape_userinfo(value.password())) + "@";
    return out + value.host() + ":" + std::to_string(value.port());
}

}  // namespace

namespace {

bool at(const std::string& text, size_t i, const char* pair, bool any_case)
{
    if (i + 2 > text.size())
        return false;
    for (size_t k = 0; k < 2; ++k) {
        const char c = text[i + k];
        if (c != pair[k] && !(any_case && pair[k] >= 'a' && pair[k] <= 'z' && (c | 0x20) == pair[k]))
            return false;
    }
    return true;
}

}  // namespace

std::string cf_escape_userinfo(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':')
            out += "%3A";
        else if (c == '@')
            out += "%40";
        else if (c == '%' && (at(text, i + 1, "3a", true) || at(text, i + 1, "40", false) || at(text, i + 1, "25", false)))
            out += "%25";
        else
            out += c;
    }
    return out;
}

std::string cf_unescape_userinfo(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && at(text, i + 1, "25", false)) {
            out += '%';
            i += 2;
        } else if (c == '%' && at(text, i + 1, "3a", true)) {
            out += ':';
            i += 2;
        } else if (c == '%' && at(text, i + 1, "40", false)) {
            out += '@';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

template <>
void cf_lex_cast<zv::Proxy>(zv::Proxy* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    out->Clear();
    if (text.empty()) {
        out->set_type(zv::Proxy::PROXY_TYPE_NONE);
        return;
    }
    boost::smatch match;
    if (!boost::regex_match(text, match, proxy_pattern()))
        cf_throw_invalid_value();
    if (match[1].matched && !cf_lex_iequals(match[1].str(), "http"))
        cf_throw_invalid_value();
    out->set_type(zv::Proxy::PROXY_TYPE_HTTP);
    out->set_host(match[4].str());
    const unsigned short port = cf_lex_unsigned<unsigned short>(match[5].str());
    if (port == 0)
        cf_throw_invalid_value();
    out->set_port(port);
    if (match[2].matched) {
        out->set_user(cf_unescape_userinfo(match[2].str()));
        out->set_password(cf_unescape_userinfo(match[3].str()));
    }
}

cf_lex_list_t cf_lex_print(const zv::Proxy& value) { return {print(value, false)}; }

std::string cf_proxy_log_text(const zv::Proxy& value) { return print(value, true); }

std::string cf_mask_url_passwords(const std::string& text)
{
    return boost::regex_replace(text, url_password_pattern(), "$1:***@");
}
