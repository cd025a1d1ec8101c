#include "frame/values/size_time_values.hpp"

#include "frame/values/lex_value.hpp"

#include <boost/regex.hpp>

#include <limits>

namespace {

// Blanks are the C locale's white space; unit letters match in either case.
const boost::regex& size_pattern()
{
    static const boost::regex pattern(
        R"((?:([0-9]+)[gG][bB]?[ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[mM][bB]?[ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[kK][bB]?[ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[bB]?)?)");
    return pattern;
}

const boost::regex& time_pattern()
{
    static const boost::regex pattern(
        R"((?:([0-9]+)[wW][ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[dD][ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[hH][ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)[mM][ \t\n\v\f\r]*)?)"
        R"((?:([0-9]+)(?:\.([0-9]{1,3}))?[sS]?[ \t\n\v\f\r]*)?)");
    return pattern;
}

constexpr uint64_t max_u64 = std::numeric_limits<uint64_t>::max();

// The digits of a captured part; 0 when the part is absent.
uint64_t part_value(const boost::ssub_match& part)
{
    uint64_t value = 0;
    for (auto it = part.first; it != part.second; ++it) {
        const uint64_t digit = static_cast<uint64_t>(*it - '0');
        if (value > (max_u64 - digit) / 10)
            cf_throw_invalid_value();
        value = value * 10 + digit;
    }
    return value;
}

// sum + count * unit, refusing a result beyond 64 bits.
uint64_t add_units(uint64_t sum, uint64_t count, uint64_t unit)
{
    if (count != 0 && count > (max_u64 - sum) / unit)
        cf_throw_invalid_value();
    return sum + count * unit;
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

uint64_t cf_parse_size(const std::string& text)
{
    boost::smatch match;
    if (text.empty() || !boost::regex_match(text, match, size_pattern()))
        cf_throw_invalid_value();
    static constexpr uint64_t units[] = {uint64_t(1) << 30, uint64_t(1) << 20, uint64_t(1) << 10, 1};
    uint64_t bytes = 0;
    for (int part = 0; part < 4; ++part)
        bytes = add_units(bytes, part_value(match[part + 1]), units[part]);
    return bytes;
}

uint64_t cf_parse_time(const std::string& text)
{
    boost::smatch match;
    if (text.empty() || !boost::regex_match(text, match, time_pattern()))
        cf_throw_invalid_value();
    static constexpr uint64_t units[] = {604800000, 86400000, 3600000, 60000, 1000};
    uint64_t milliseconds = 0;
    for (int part = 0; part < 5; ++part)
        milliseconds = add_units(milliseconds, part_value(match[part + 1]), units[part]);
    const std::string fraction = match[6].str();
    uint64_t scale = 100;
    for (char digit : fraction) {
        milliseconds = add_units(milliseconds, static_cast<uint64_t>(digit - '0'), scale);
        scale /= 10;
    }
    return milliseconds;
}

uint64_t cf_parse_optional_time(const std::string& text)
{
    if (cf_lex_iequals(text, "None"))
        return 0;
    const uint64_t milliseconds = cf_parse_time(text);
    if (milliseconds == 0)
        cf_throw_invalid_value();
    return milliseconds;
}

std::string cf_format_size(uint64_t bytes)
{
    if (bytes == 0)
        return "0";
    if (bytes % 1024 != 0)
        return decimal(bytes) + "B";
    if (bytes % (uint64_t(1) << 20) != 0)
        return decimal(bytes >> 10) + "KB";
    if (bytes % (uint64_t(1) << 30) != 0)
        return decimal(bytes >> 20) + "MB";
    return decimal(bytes >> 30) + "GB";
}

std::string cf_format_time(uint64_t milliseconds)
{
    if (milliseconds == 0)
        return "0";
    if (milliseconds % 60000 != 0) {
        std::string text = decimal(milliseconds / 1000);
        if (const uint64_t rest = milliseconds % 1000) {
            std::string digits = {char('0' + rest / 100), char('0' + rest / 10 % 10), char('0' + rest % 10)};
            digits.erase(digits.find_last_not_of('0') + 1);
            text += "." + digits;
        }
        return text + "s";
    }
    if (milliseconds % 3600000 != 0)
        return decimal(milliseconds / 60000) + "m";
    if (milliseconds % 86400000 != 0)
        return decimal(milliseconds / 3600000) + "h";
    if (milliseconds % 604800000 != 0)
        return decimal(milliseconds / 86400000) + "d";
    return decimal(milliseconds / 604800000) + "w";
}

std::string cf_format_optional_time(uint64_t milliseconds)
{
    return milliseconds == 0 ? "None" : cf_format_time(milliseconds);
}
