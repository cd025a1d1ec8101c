#include "agent/scheduler/detail/log.hpp"

namespace scheduler_detail {

namespace {

void append_escaped(std::string& out, const std::string& text, bool quote)
{
    static const char hex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (quote && (c == '\\' || c == '"')) {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string loggable(const std::string& text)
{
    std::string out;
    append_escaped(out, text, false);
    return out;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

}  // namespace scheduler_detail
