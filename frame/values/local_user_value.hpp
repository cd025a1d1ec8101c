#pragma once
// Text form of a local user: the user id in decimal, or the name; a name
// made only of digits is written "name:<digits>" so that it does not read
// back as a user id.

#include "frame/values/lex_value.hpp"
#include "schemas/local_user.pb.h"

// Clears the message first. Digits give `uid` (beyond 64 bits:
// boost::bad_lexical_cast); "name:" (any case), blanks and word characters,
// or word characters alone, give `name`; anything else EC_INVALID_OPTION_VALUE.
template <>
void cf_lex_cast<zv::LocalUser>(zv::LocalUser* out, const cf_lex_list_t& in);
// The name (prefixed when digits only), else the uid, else "".
cf_lex_list_t cf_lex_print(const zv::LocalUser& value);
