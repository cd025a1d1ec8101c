// Punycode both ways: decoding any text decodes or raises dns_exception;
// encoding valid UTF-8 keeps the limits, and decoding the result gives the
// name back with its converted labels lower-cased.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/dns/punycode.hpp"
#include "network/errors.hpp"
#include "runtime/unicode/case_map.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/utf8.hpp"

namespace {

bool has_high_byte(const runtime::lstr_t& label)
{
    for (const char c : label)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

std::string lower(const runtime::lstr_t& label)
{
    std::u16string wide, low;
    unicode::local::from_utf8(wide, label.ptr, label.len);
    unicode::local::case_map(low, unicode::local::mapping_t::lower, wide, "root");
    return unicode::local::to_utf8(low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const runtime::lstr_t name(reinterpret_cast<const char*>(data), size);
    try {
        dns::from_punycode(name);
    } catch (const exceptions_namespace::dns_exception::shell&) {
    }
    if (!unicode::local::is_utf8(unicode::local::text_t(name.ptr, name.len), true))
        return 0;

    std::string encoded;
    try {
        encoded = dns::to_punycode(name);
    } catch (const exceptions_namespace::dns_exception::shell&) {
        return 0;
    }
    if (size > 255)
        std::abort();
    std::vector<runtime::lstr_t> in_labels, out_labels;
    name.split(in_labels, '.');
    runtime::lstr_t(encoded).split(out_labels, '.');
    // "a.." encodes as "a.", which reads back as one label: such names do not
    // come back whole.
    if (!in_labels.empty() && in_labels.back().empty())
        return 0;
    if (in_labels.size() != out_labels.size())
        std::abort();
    std::string expected;
    bool decodable = true;
    for (size_t i = 0; i < in_labels.size(); ++i) {
        const runtime::lstr_t& label = out_labels[i];
        for (const char c : label)
            if (static_cast<unsigned char>(c) >= 0x80)
                std::abort();
        const bool converted = has_high_byte(in_labels[i]);
        if (converted && (!label.starts_with(runtime::lstr_t("xn--", 4)) || label.len > 4 + 63))
            std::abort();
        // An ASCII label that already reads "xn--..." would be decoded back.
        if (!converted && in_labels[i].starts_with(runtime::lstr_t("xn--", 4)))
            return 0;
        const std::string part = converted ? lower(in_labels[i]) : in_labels[i].to_string();
        if (converted && part.size() > 63)
            decodable = false;
        expected += (i ? "." : "") + part;
    }
    std::string decoded;
    try {
        decoded = dns::from_punycode(runtime::lstr_t(encoded));
    } catch (const exceptions_namespace::dns_exception::shell&) {
        if (decodable)
            std::abort();
        return 0;
    }
    if (!decodable || decoded != expected)
        std::abort();
    return 0;
}
