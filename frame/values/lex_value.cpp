#include "frame/values/lex_value.hpp"

#include "schemas/support/enum_lex.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <limits>

void cf_throw_invalid_value() { throw_system_error(zv::make_error_code(zv::EC_INVALID_OPTION_VALUE), ""); }

const std::string& cf_lex_last(const cf_lex_list_t& in)
{
    if (in.empty())
        cf_throw_invalid_value();
    return in.back();
}

bool cf_lex_iequals(std::string_view a, std::string_view b) { return zv::ascii_iequals(a, b); }

bool cf_parse_bool(const std::string& text)
{
    for (const char* word : {"on", "yes", "true"})
        if (cf_lex_iequals(text, word))
            return true;
    for (const char* word : {"off", "no", "false"})
        if (cf_lex_iequals(text, word))
            return false;
    cf_throw_invalid_value();
}

std::string cf_print_on_off(bool value) { return value ? "On" : "Off"; }
std::string cf_print_yes_no(bool value) { return value ? "Yes" : "No"; }

std::string cf_quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

std::string cf_unquote(const std::string& quoted)
{
    if (quoted.size() < 2)
        return {};
    const char quote = quoted.front();
    std::string out;
    out.reserve(quoted.size() - 2);
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        if (quoted[i] == quote && i + 2 < quoted.size() && quoted[i + 1] == quote)
            ++i;
    }
    return out;
}

const char* const cf_quoted_pattern = R"((?:"(?:[^"\r\n]|"")*"|'(?:[^'\r\n]|'')*'))";

template <class N>
N cf_lex_unsigned(const std::string& text)
{
    size_t at = !text.empty() && text.front() == '+' ? 1 : 0;
    if (at == text.size())
        throw boost::bad_lexical_cast();
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            throw boost::bad_lexical_cast();
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        if (value > std::numeric_limits<N>::max())
            throw boost::bad_lexical_cast();
    }
    return static_cast<N>(value);
}

template unsigned short cf_lex_unsigned<unsigned short>(const std::string&);
template unsigned cf_lex_unsigned<unsigned>(const std::string&);

template <>
void cf_lex_cast<zv::NfqueueNumber>(zv::NfqueueNumber* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    if (cf_lex_iequals(text, "Auto")) {
        out->mutable_auto_();
        return;
    }
    unsigned short number;
    try {
        number = cf_lex_unsigned<unsigned short>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw cf_proto_exception_t(zv::EC_INVALID_OPTION_VALUE, "Invalid nfqueue number: " + text);
    }
    out->set_manual(number);
}

cf_lex_list_t cf_lex_print(const zv::NfqueueNumber& value)
{
    switch (value.num_case()) {
    case zv::NfqueueNumber::kAuto:
        return {"Auto"};
    case zv::NfqueueNumber::kManual:
        return {std::to_string(value.manual())};
    default:
        return {};
    }
}

namespace {

// True when every address bit after the first `prefix` bits is zero.
template <class Bytes>
bool host_bits_zero(const Bytes& bytes, unsigned prefix)
{
    size_t index = prefix / 8;
    if (prefix % 8 != 0) {
        const unsigned char host_mask = 0xFF >> (prefix % 8);
        if (bytes[index] & host_mask)
            return false;
        ++index;
    }
    for (; index < bytes.size(); ++index)
        if (bytes[index] != 0)
            return false;
    return true;
}

}  // namespace

template <>
void cf_lex_cast<zv::IPNetwork>(zv::IPNetwork* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        cf_throw_invalid_value();
    const std::string address_text = text.substr(0, slash);
    unsigned prefix;
    try {
        const auto address = boost::asio::ip::make_address(address_text);
        // Digits only: a signed prefix is no prefix length.
        const std::string prefix_text = text.substr(slash + 1);
        if (!prefix_text.empty() && prefix_text.front() == '+')
            cf_throw_invalid_value();
        prefix = cf_lex_unsigned<unsigned>(prefix_text);
        const bool valid = address.is_v4()
            ? prefix <= 32 && host_bits_zero(address.to_v4().to_bytes(), prefix)
            : prefix <= 128 && host_bits_zero(address.to_v6().to_bytes(), prefix);
        if (!valid)
            cf_throw_invalid_value();
    } catch (const boost::system::system_error&) {
        cf_throw_invalid_value();
    } catch (const boost::bad_lexical_cast&) {
        cf_throw_invalid_value();
    }
    out->set_address(address_text);
    out->set_mask(prefix);
}

cf_lex_list_t cf_lex_print(const zv::IPNetwork& value) { return {value.address() + "/" + std::to_string(value.mask())}; }
