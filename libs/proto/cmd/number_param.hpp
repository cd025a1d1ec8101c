#pragma once
// Number parameters of received commands: every number a command carries is
// read here, by the runtime's number parser, so that a bad one fails with the
// text that names the parameter.

#include <cstdint>
#include <typeinfo>

#include "runtime/text/lstr.hpp"

namespace network::proto::cmd {

// `text` as a number of `target` (radix as runtime::numbers::parse: 0 also
// takes a "0x" or "0" prefix). A text that is not wholly such a number raises
// text_protocol_error "unable to parse \"<name>\" parameter because of
// <reason>", the parser's error kept as the reason.
uint64_t number_param(const runtime::lstr_t& text, const char* name, const std::type_info& target,
                      unsigned radix = 0);
int64_t signed_number_param(const runtime::lstr_t& text, const char* name, const std::type_info& target,
                            unsigned radix = 0);

}  // namespace network::proto::cmd
