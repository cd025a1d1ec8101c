#include "frame/app/component_compatibility.hpp"

#include "frame/log/agent_log.hpp"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace {

// The rules of boost::lexical_cast<int>: one optional sign, then decimal
// digits only, within range.
bool read_int(const std::string& text, int& value)
{
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p == end || *p < '0' || *p > '9')
        return false;
    long long magnitude = 0;
    const auto [stop, ec] = std::from_chars(p, end, magnitude);
    if (ec != std::errc() || stop != end)
        return false;
    const long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value < INT32_MIN || signed_value > INT32_MAX)
        return false;
    value = static_cast<int>(signed_value);
    return true;
}

}  // namespace

std::pair<int, int> parse_version(const std::string& text)
{
    const size_t first_dot = text.find('.');
    std::pair<int, int> version;
    if (first_dot != std::string::npos) {
        const size_t second_dot = text.find('.', first_dot + 1);
        const std::string major = text.substr(0, first_dot);
        const std::string minor = text.substr(first_dot + 1, second_dot == std::string::npos
                                                                  ? std::string::npos
                                                                  : second_dot - first_dot - 1);
        if (read_int(major, version.first) && read_int(minor, version.second))
            return version;
    }
    throw std::runtime_error("Invalid version format: " + text);
}

bool check_component_compatibility(const char* first, const char* second)
{
    try {
        return parse_version(first ? first : "") == parse_version(second ? second : "");
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Debug, [&] { return std::string("Cannot check component compatibility: ") + e.what(); });
        return true;
    }
}
