#pragma once
// Text forms of the interception values and firewall marks:
//   InterceptPortMode  "Off" | "Auto" | "Manual (port: N)"
//   InterceptMode      "Off" | "Auto (interface: IF protected: P,P)"
//                      | "Proxy (interface: IF protected: P,P)"
//                      | "Manual (port:N mark:M)"
//   FwMark             "Auto" | N          FwMarkOptional  also "None"
// Numbers of the interception values read like strtol with base 0 (a
// leading 0 is octal) and saturate at 2147483647; they never fail.

#include "frame/values/lex_value.hpp"
#include "schemas/fwmark.pb.h"
#include "schemas/intercept_mode.pb.h"

template <>
void cf_lex_cast<zv::InterceptPortMode>(zv::InterceptPortMode* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::InterceptPortMode& value);

// Appends the protected ports to those already in `out`.
template <>
void cf_lex_cast<zv::InterceptMode>(zv::InterceptMode* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::InterceptMode& value);

// A mark must have exactly one bit set; a refused number raises
// cf_proto_exception_t with EC_INVALID_OPTION_VALUE.
template <>
void cf_lex_cast<zv::FwMark>(zv::FwMark* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::FwMark& value);
template <>
void cf_lex_cast<zv::FwMarkOptional>(zv::FwMarkOptional* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::FwMarkOptional& value);

// The number conversion of the interception values, for DIGITS texts.
uint32_t cf_intercept_number(const std::string& digits);
