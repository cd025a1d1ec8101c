#pragma once
// Text forms of the address and socket messages and of the algorithm-tagged
// digest and cipher values:
//   IPv4 socket "10.0.0.1:2193", IPv6 socket "[::1]:80", "" the empty socket;
//   any socket: a local path "/..." or a socket text;
//   digest and cipher: "None" or "<NAME>(<value>)".
// Address errors of boost::asio and port overflows (boost::bad_lexical_cast)
// reach the callers of the IP socket parsers unchanged; every other failure
// is EC_INVALID_OPTION_VALUE.

#include "frame/values/lex_value.hpp"
#include "schemas/algorithm_value.pb.h"
#include "schemas/socket.pb.h"

#include <functional>

// The parse shared by the IP socket kinds; `port_ok` decides which ports are
// accepted. The address is stored in canonical text.
template <class Socket>
void cf_parse_ip_socket(Socket* out, const cf_lex_list_t& in, const std::function<bool(unsigned short)>& port_ok);

template <>
void cf_lex_cast<zv::IPAddress>(zv::IPAddress* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::IPSocket>(zv::IPSocket* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::IPSocketAnyPort>(zv::IPSocketAnyPort* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::OptionalIPSocket>(zv::OptionalIPSocket* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::AnySocket>(zv::AnySocket* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::DigestValue>(zv::DigestValue* out, const cf_lex_list_t& in);
template <>
void cf_lex_cast<zv::CipherValue>(zv::CipherValue* out, const cf_lex_list_t& in);

cf_lex_list_t cf_lex_print(const zv::IPAddress& value);
// Address errors of boost::asio pass through.
cf_lex_list_t cf_lex_print(const zv::IPSocket& value);
cf_lex_list_t cf_lex_print(const zv::IPSocketAnyPort& value);
cf_lex_list_t cf_lex_print(const zv::OptionalIPSocket& value);
cf_lex_list_t cf_lex_print(const zv::AnySocket& value);
cf_lex_list_t cf_lex_print(const zv::DigestValue& value);
cf_lex_list_t cf_lex_print(const zv::CipherValue& value);
