#pragma once
// Text form of a log target: "Syslog:<Facility>", "Stderr" or
// "Stderr:ShowTimestamp", "Auto", or an absolute file path.

#include "frame/values/lex_value.hpp"
#include "schemas/log.pb.h"

// An unknown facility name logs a Warning and keeps the facility (DAEMON on
// a fresh message); a text of no word form that is no absolute path raises
// EC_NOT_ABSOLUTE_PATH with the prefix "Log".
template <>
void cf_lex_cast<zv::Log>(zv::Log* out, const cf_lex_list_t& in);
// One string; none for a type outside 1 to 4.
cf_lex_list_t cf_lex_print(const zv::Log& value);
