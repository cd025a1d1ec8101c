#include "frame/values/message_values.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

namespace {

const boost::regex& ipv4_socket_pattern()
{
    static const boost::regex pattern(R"(([0-9.]+):([0-9]+))");
    return pattern;
}

const boost::regex& ipv6_socket_pattern()
{
    static const boost::regex pattern(R"(\[([0-9A-Fa-f:.]+)\]:([0-9]+))");
    return pattern;
}

const boost::regex& local_path_pattern()
{
    static const boost::regex pattern(R"(/.+)");
    return pattern;
}

// The address and port texts of a socket text; false when no form matches.
bool split_socket(const std::string& text, std::string& address, std::string& port)
{
    boost::smatch match;
    if (!boost::regex_match(text, match, ipv4_socket_pattern()) &&
        !boost::regex_match(text, match, ipv6_socket_pattern()))
        return false;
    address = match[1].str();
    port = match[2].str();
    return true;
}

template <class Socket>
std::string socket_text(const Socket& socket)
{
    const auto address = boost::asio::ip::make_address(socket.address());
    const std::string port = std::to_string(socket.port());
    return address.is_v6() ? "[" + socket.address() + "]:" + port : socket.address() + ":" + port;
}

template <class Socket>
cf_lex_list_t print_ip_socket(const Socket& socket)
{
    if (socket.address().empty())
        return {""};
    return {socket_text(socket)};
}

bool nonzero_port(unsigned short port) { return port != 0; }
bool any_port(unsigned short) { return true; }

// An algorithm-tagged value: "None" is type 1, "<names[0]>(...)" type 2,
// "<names[1]>(...)" type 3; names and "None" in any case.
struct algorithm_forms_t {
    boost::regex none, first, second;
};

boost::regex named_form(const char* name)
{
    return boost::regex(std::string(R"([[:space:]]*)") + name + R"([[:space:]]*\((.+)\)[[:space:]]*)", boost::regex::icase);
}

template <class Value>
void parse_algorithm_value(Value* out, const cf_lex_list_t& in, const algorithm_forms_t& forms)
{
    const std::string& text = cf_lex_last(in);
    boost::smatch match;
    if (boost::regex_match(text, forms.none)) {
        out->set_type(static_cast<typename Value::Type>(1));
        out->set_value("");
    } else if (boost::regex_match(text, match, forms.first)) {
        out->set_type(static_cast<typename Value::Type>(2));
        out->set_value(match[1].str());
    } else if (boost::regex_match(text, match, forms.second)) {
        out->set_type(static_cast<typename Value::Type>(3));
        out->set_value(match[1].str());
    } else {
        cf_throw_invalid_value();
    }
}

template <class Value>
cf_lex_list_t print_algorithm_value(const Value& value, const char* first, const char* second)
{
    switch (static_cast<int>(value.type())) {
    case 2:
        return {std::string(first) + "(" + value.value() + ")"};
    case 3:
        return {std::string(second) + "(" + value.value() + ")"};
    default:
        return {"None"};
    }
}

const algorithm_forms_t& digest_forms()
{
    static const algorithm_forms_t forms{
        boost::regex(R"([[:space:]]*none[[:space:]]*)", boost::regex::icase), named_form("MD5"), named_form("SHA")};
    return forms;
}

const algorithm_forms_t& cipher_forms()
{
    static const algorithm_forms_t forms{
        boost::regex(R"([[:space:]]*none[[:space:]]*)", boost::regex::icase), named_form("DES"), named_form("AES128")};
    return forms;
}

}  // namespace

template <class Socket>
void cf_parse_ip_socket(Socket* out, const cf_lex_list_t& in, const std::function<bool(unsigned short)>& port_ok)
{
    const std::string& text = cf_lex_last(in);
    if (text.empty()) {
        out->set_address("");
        out->set_port(0);
        return;
    }
    std::string address_text, port_text;
    if (!split_socket(text, address_text, port_text))
        cf_throw_invalid_value();
    const auto address = boost::asio::ip::make_address(address_text);
    const auto port = cf_lex_unsigned<unsigned short>(port_text);
    if (!port_ok(port))
        cf_throw_invalid_value();
    out->set_address(address.to_string());
    out->set_port(port);
}

template void cf_parse_ip_socket(zv::IPSocket*, const cf_lex_list_t&, const std::function<bool(unsigned short)>&);
template void cf_parse_ip_socket(zv::IPSocketAnyPort*, const cf_lex_list_t&,
                                 const std::function<bool(unsigned short)>&);

template <>
void cf_lex_cast<zv::IPAddress>(zv::IPAddress* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    if (!text.empty()) {
        boost::system::error_code error;
        boost::asio::ip::make_address(text, error);
        if (error)
            cf_throw_invalid_value();
    }
    out->set_address(text);
}

template <>
void cf_lex_cast<zv::IPSocket>(zv::IPSocket* out, const cf_lex_list_t& in)
{
    cf_parse_ip_socket(out, in, nonzero_port);
}

template <>
void cf_lex_cast<zv::IPSocketAnyPort>(zv::IPSocketAnyPort* out, const cf_lex_list_t& in)
{
    cf_parse_ip_socket(out, in, any_port);
}

template <>
void cf_lex_cast<zv::OptionalIPSocket>(zv::OptionalIPSocket* out, const cf_lex_list_t& in)
{
    if (in.empty() || in.front().empty()) {
        out->clear_socket();
        return;
    }
    cf_parse_ip_socket(out->mutable_socket(), {in.back()}, nonzero_port);
}

template <>
void cf_lex_cast<zv::AnySocket>(zv::AnySocket* out, const cf_lex_list_t& in)
{
    const std::string& text = cf_lex_last(in);
    if (boost::regex_match(text, local_path_pattern())) {
        out->set_local(text);
        return;
    }
    std::string address_text, port_text;
    if (!split_socket(text, address_text, port_text))
        cf_throw_invalid_value();
    boost::system::error_code error;
    boost::asio::ip::make_address(address_text, error);
    unsigned short port = 0;
    try {
        port = cf_lex_unsigned<unsigned short>(port_text);
    } catch (const boost::bad_lexical_cast&) {
        cf_throw_invalid_value();
    }
    if (error)
        cf_throw_invalid_value();
    auto* ip = out->mutable_ip();
    ip->set_address(address_text);
    ip->set_port(port);
}

template <>
void cf_lex_cast<zv::DigestValue>(zv::DigestValue* out, const cf_lex_list_t& in)
{
    parse_algorithm_value(out, in, digest_forms());
}

template <>
void cf_lex_cast<zv::CipherValue>(zv::CipherValue* out, const cf_lex_list_t& in)
{
    parse_algorithm_value(out, in, cipher_forms());
}

cf_lex_list_t cf_lex_print(const zv::IPAddress& value) { return {value.address()}; }
cf_lex_list_t cf_lex_print(const zv::IPSocket& value) { return print_ip_socket(value); }
cf_lex_list_t cf_lex_print(const zv::IPSocketAnyPort& value) { return print_ip_socket(value); }

cf_lex_list_t cf_lex_print(const zv::OptionalIPSocket& value)
{
    return value.has_socket() ? cf_lex_print(value.socket()) : cf_lex_list_t{""};
}

cf_lex_list_t cf_lex_print(const zv::AnySocket& value)
{
    switch (value.type_case()) {
    case zv::AnySocket::kLocal:
        return {value.local()};
    case zv::AnySocket::kIp:
        return {socket_text(value.ip())};
    default:
        return {""};
    }
}

cf_lex_list_t cf_lex_print(const zv::DigestValue& value) { return print_algorithm_value(value, "MD5", "SHA"); }
cf_lex_list_t cf_lex_print(const zv::CipherValue& value) { return print_algorithm_value(value, "DES", "AES128"); }
