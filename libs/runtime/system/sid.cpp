#include "runtime/system/sid.hpp"

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "runtime/detail/decimal.hpp"

namespace runtime::sid {

namespace {

const char upper_hex[] = "0123456789ABCDEF";

void append_hex(std::string& out, uint8_t b)
{
    out.push_back(upper_hex[b >> 4]);
    out.push_back(upper_hex[b & 15]);
}

}  // namespace

std::string to_text(const void* sid)
{
    const auto* p = static_cast<const uint8_t*>(sid);
    std::string out = "S-" + std::to_string(p[0]);
    if (p[2] == 0 && p[3] == 0) {
        const uint32_t low = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                             static_cast<uint32_t>(p[6]) << 8 | p[7];
        out += "-" + std::to_string(low);
    } else {
        out += "-0x";
        for (int i = 2; i < 8; ++i)
            append_hex(out, p[i]);
    }
    for (unsigned i = 0; i < p[1]; ++i) {
        const uint8_t* s = p + 8 + 4 * i;
        const uint32_t v = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
                           static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[3]) << 24;
        out += "-" + std::to_string(v);
    }
    return out;
}

std::string from_text(const lstr_t& text)
{
    const std::string_view all = text.view();
    std::string out;
    size_t field = 0, count = 0, pos = 0;
    for (;;) {
        const size_t dash = all.find('-', pos);
        const std::string_view f = all.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
        uint64_t v = 0;
        if (field == 0) {
            if (f != "S")
                return {};
        } else if (field == 1) {
            if (f != "1")
                return {};
        } else if (field == 2) {
            if (!detail::parse_decimal(f, 1ULL << 48, v))
                return {};
            out.push_back(1);
            out.push_back(0);
            for (int shift = 40; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>(v >> shift));
        } else {
            if (!detail::parse_decimal(f, 1ULL << 32, v) || ++count > 255)
                return {};
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<char>(v >> shift));
        }
        ++field;
        if (dash == std::string_view::npos)
            break;
        pos = dash + 1;
    }
    if (count == 0)
        return {};
    out[1] = static_cast<char>(count);
    return out;
}

std::string guid_text(const void* guid)
{
    static const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    const auto* p = static_cast<const uint8_t*>(guid);
    std::string out;
    out.reserve(36);
    for (int i : order) {
        if (i < 0)
            out.push_back('-');
        else
            append_hex(out, p[i]);
    }
    return out;
}

std::string escape_binary(const lstr_t& data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data.view()) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b)) {
            out.push_back(c);
        } else {
            out.push_back('\\');
            append_hex(out, b);
        }
    }
    return out;
}

bool is_valid(const lstr_t& data)
{
    if (data.len < 8 || static_cast<uint8_t>(data.ptr[0]) != 1)
        return false;
    const int count = static_cast<int8_t>(data.ptr[1]);
    return static_cast<int64_t>(data.len) == 8 + 4 * static_cast<int64_t>(count);
}

}  // namespace runtime::sid
