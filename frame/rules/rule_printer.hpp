#pragma once
// Writes rule messages as rule text, the form cf_rule_parse reads:
//   url_host not in ("a.com", "b.com"), total_spam_score gt 0.50 : REJECT "spam"
// One string per rule: its conditions joined by ", ", " : ", its action.
//
// Texts that do not read back: strings holding CR or LF (printed raw inside
// the quotes), the category BlackList in a list, scores outside 0 to 1, a
// `negative` set to false, `list_file` on a form without a file list, DNSxL
// items whose mask is neither 0xFFFFFFFF nor their value (or 0 with value 0),
// and actions with no member set.

#include "frame/values/lex_value.hpp"
#include "schemas/rules.pb.h"

#include <ostream>
#include <string>

// In namespace zv, so that argument-dependent lookup finds them from any
// namespace.
namespace zv {
// The text of one condition; nothing for a condition with no member set.
std::ostream& operator<<(std::ostream& out, const RuleCondition& condition);
// The text of one action; nothing for an action with no member set.
std::ostream& operator<<(std::ostream& out, const RuleAction& action);
}  // namespace zv

// One string per rule, in order; a set without rules prints as one empty
// string.
cf_lex_list_t cf_lex_print(const zv::RuleSet& set);
// Exactly one string each, the text of the matching operator<<.
cf_lex_list_t cf_lex_print(const zv::RuleCondition& condition);
cf_lex_list_t cf_lex_print(const zv::RuleAction& action);

// The word form of an enum value name: each "_" dropped, the letter after it
// and the first letter upper-case, every other letter lower-case
// (INFECTION_SOURCE -> InfectionSource, POP3 -> Pop3).
std::string cf_rule_camel(const std::string& name);
