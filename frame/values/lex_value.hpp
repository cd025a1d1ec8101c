#pragma once
// The typed-value convention: a configuration value travels as a list of
// strings, of which a parser reads only the last; a printer returns a list of
// one string (none for a message whose choice is unset). Keywords compare
// without regard to letter case under the global locale; structured texts
// must match their grammar as a whole. An invalid text raises
// boost::system::system_error with EC_INVALID_OPTION_VALUE ("zv.Error").
//
// Every parser and printer may run on any thread: each grammar is compiled
// once per process, on first use, into a guarded function-local static.

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/network.pb.h"
#include "schemas/nfqueue.pb.h"

#include <string>
#include <string_view>
#include <vector>

using cf_lex_list_t = std::vector<std::string>;

// Fills `out` from the last string of `in` or throws; one specialisation per
// kind. Callers pass a freshly constructed message: a parser sets only what
// the text names.
template <class T>
void cf_lex_cast(T* out, const cf_lex_list_t& in);

// Throws the plain invalid-value error: what() is "Invalid option value".
[[noreturn]] void cf_throw_invalid_value();
// The last string of `in`; the invalid-value error for an empty list.
const std::string& cf_lex_last(const cf_lex_list_t& in);

// Same length and every character pair equal after ASCII upper-casing, the
// rule of the enum lookups by display text: keywords never depend on the
// process locale.
bool cf_lex_iequals(std::string_view a, std::string_view b);

// A number of an unsigned kind N: decimal digits with an optional leading
// "+"; no blanks, and a "-" is refused rather than wrapped. Anything else, or
// a value above N's maximum, raises boost::bad_lexical_cast.
template <class N>
N cf_lex_unsigned(const std::string& text);

// "on", "yes", "true" / "off", "no", "false" in any case, untrimmed.
bool cf_parse_bool(const std::string& text);
std::string cf_print_on_off(bool value);
std::string cf_print_yes_no(bool value);

// "\"" + text with every '"' doubled + "\"".
std::string cf_quote(const std::string& text);
// `quoted` is a string a grammar recognised as quoted (first and last
// character the same quote); drops them and undoubles that quote character.
std::string cf_unquote(const std::string& quoted);
// The quoted-string grammar for embedding in larger patterns: a double- or
// single-quoted string on one line, its own quote doubled inside.
extern const char* const cf_quoted_pattern;

template <>
void cf_lex_cast<zv::NfqueueNumber>(zv::NfqueueNumber* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::NfqueueNumber& value);

template <>
void cf_lex_cast<zv::IPNetwork>(zv::IPNetwork* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::IPNetwork& value);
