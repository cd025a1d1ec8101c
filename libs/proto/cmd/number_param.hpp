#pragma once
// Number parameters of received commands: every number a command carries is
// read here, by the runtime's number parser, so that a bad one fails with the
// text that names the parameter, or by the checked decimal cast where the
// command reads its numbers with boost::lexical_cast.

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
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

// `text` as boost::lexical_cast<T> reads it (decimal, an optional '+'), for
// the parameters read with that cast. A minus sign raises the cast's
// boost::bad_lexical_cast, as a text that is no number does: the cast itself
// would wrap "-1" to the type's maximum.
template <class T>
T decimal_param(const std::string& text)
{
    static_assert(std::is_unsigned_v<T>);
    if (text.find('-') != std::string::npos)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    return boost::lexical_cast<T>(text);
}

}  // namespace network::proto::cmd
