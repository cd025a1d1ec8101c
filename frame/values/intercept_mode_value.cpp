#include "frame/values/intercept_mode_value.hpp"

#include "schemas/support/packet_mark_text.hpp"

#include <boost/regex.hpp>

#include <climits>
#include <cstdlib>

namespace {

const boost::regex& port_manual_pattern()
{
    static const boost::regex pattern(R"(manual\s*\(\s*port:\s*(\d+)\s*\))", boost::regex::icase);
    return pattern;
}

const boost::regex& manual_pattern()
{
    static const boost::regex pattern(R"(manual\s*\(\s*port:\s*(\d+)\s*mark:\s*(\d+)\s*\))", boost::regex::icase);
    return pattern;
}

// Group 1 "auto" or "proxy", 2 the interface, 3 the port list.
const boost::regex& interface_pattern()
{
    static const boost::regex pattern(R"((auto|proxy)\s*\(\s*interface:\s*(\w+)\s*protected:\s*([\d,]+)\s*\))",
                                      boost::regex::icase);
    return pattern;
}

std::string ports_text(const zv::InterceptMode& value)
{
    std::string out;
    for (int i = 0; i < value.protected_ports_size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(value.protected_ports(i));
    }
    return out;
}

// The plain word forms: "off", and "auto" where the kind has it.
template <class Value>
void read_word_mode(Value* out, const std::string& text, bool auto_word)
{
    if (auto_word && cf_lex_iequals(text, "auto"))
        out->set_mode(zv::INTERCEPT_AUTO);
    else if (cf_lex_iequals(text, "off"))
        out->set_mode(zv::INTERCEPT_OFF);
    else
        cf_throw_invalid_value();
}

template <class Value>
cf_lex_list_t print_by_mode(const Value& value, const std::string& auto_text, const std::string& manual_text)
{
    if (!value.has_mode())
        return {};
    switch (value.mode()) {
    case zv::INTERCEPT_OFF:
        return {"Off"};
    case zv::INTERCEPT_AUTO:
        return {auto_text};
    case zv::INTERCEPT_MANUAL:
        return {manual_text};
    }
    return {};
}

// The framework's errors for a refusal of the schema's reader.
template <class Value>
void read_mark(Value* out, const cf_lex_list_t& in)
{
    if (const auto refused = zv::read_option_texts(out, in)) {
        if (refused->empty_list)
            cf_throw_invalid_value();
        throw cf_proto_exception_t(refused->code, refused->message);
    }
}

}  // namespace

uint32_t cf_intercept_number(const std::string& digits)
{
    // A 64-bit strtoll, clamped where a 32-bit long would saturate.
    const long long value = std::strtoll(digits.c_str(), nullptr, 0);
    return static_cast<uint32_t>(value > INT32_MAX ? INT32_MAX : value < 0 ? 0 : value);
}

template <>
void cf_lex_cast<zv::InterceptPortMode>(zv::InterceptPortMode* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (boost::regex_match(text, match, port_manual_pattern())) {
        out->set_mode(zv::INTERCEPT_MANUAL);
        out->set_port(cf_intercept_number(match[1].str()));
    } else {
        read_word_mode(out, text, true);
    }
}

cf_lex_list_t cf_lex_print(const zv::InterceptPortMode& value)
{
    return print_by_mode(value, "Auto", "Manual (port: " + std::to_string(value.port()) + ")");
}

template <>
void cf_lex_cast<zv::InterceptMode>(zv::InterceptMode* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (boost::regex_match(text, match, manual_pattern())) {
        out->set_mode(zv::INTERCEPT_MANUAL);
        out->set_port(cf_intercept_number(match[1].str()));
        out->set_mark(cf_intercept_number(match[2].str()));
    } else if (boost::regex_match(text, match, interface_pattern())) {
        out->set_mode(zv::INTERCEPT_AUTO);
        out->set_interface(match[2].str());
        out->set_automatic(cf_lex_iequals(match[1].str(), "auto"));
        const std::string list = match[3].str();
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            out->add_protected_ports(cf_intercept_number(list.substr(start, comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    } else {
        read_word_mode(out, text, false);
    }
}

cf_lex_list_t cf_lex_print(const zv::InterceptMode& value)
{
    return print_by_mode(value,
                         std::string(value.automatic() ? "Auto" : "Proxy") + " (interface: " + value.interface() +
                             " protected: " + ports_text(value) + ")",
                         "Manual (port:" + std::to_string(value.port()) + " mark:" + std::to_string(value.mark()) + ")");
}

template <>
void cf_lex_cast<zv::FwMark>(zv::FwMark* out, const cf_lex_list_t& in)
{
    read_mark(out, in);
}

template <>
void cf_lex_cast<zv::FwMarkOptional>(zv::FwMarkOptional* out, const cf_lex_list_t& in)
{
    read_mark(out, in);
}

cf_lex_list_t cf_lex_print(const zv::FwMark& value) { return zv::option_texts(value); }
cf_lex_list_t cf_lex_print(const zv::FwMarkOptional& value) { return zv::option_texts(value); }
