#pragma once
// Brace-list text forms of a string pair, {"first", "second"}, and of a
// connection match, {"path" | *, "address" | *, port | *}. Items are quoted
// strings (double or single quotes, the own quote doubled inside).

#include "frame/values/lex_value.hpp"
#include "schemas/connection_match.pb.h"
#include "schemas/pair.pb.h"

template <>
void cf_lex_cast<zv::StringPair>(zv::StringPair* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::StringPair& value);

// A port item of no digits, or above 65535, raises boost::bad_lexical_cast.
template <>
void cf_lex_cast<zv::ConnectionMatch>(zv::ConnectionMatch* out, const cf_lex_list_t& in);
cf_lex_list_t cf_lex_print(const zv::ConnectionMatch& value);
