#pragma once
// Reads filtering-rule text into zv::RuleSet: each rule is a list of
// conditions, ":" and an action; "REJECT, PASS" after one condition list makes
// two rules with the same conditions. The grammar is a deterministic
// automaton over the tokens of cf_rule_scan, one step per token.
//
// The text is outside input (the server's configuration). A failure leaves
// the destination untouched: the rules are read into a scratch set and handed
// over only when the whole text has been read.

#include "frame/values/lex_value.hpp"
#include "schemas/rules.pb.h"

#include <string>

// Appends the rules of [begin, end) to `set`, which it does not clear. Throws
// boost::system::system_error with EC_INVALID_OPTION_VALUE: text
// syntax error: "tok" for a token the grammar does not take there, the
// scanner's invalid token: "c", no text of its own for a text that ends
// inside a rule or holds only blanks; address items refused by the IP address
// or network parser raise that parser's error; a DNSxL address that is not
// dotted IPv4 raises the system category's invalid-argument error.
void cf_rule_parse(const char* begin, const char* end, zv::RuleSet& set);
void cf_rule_parse(const std::string& text, zv::RuleSet& set);

// Unlike the other kinds, a rule set is read from every string of `texts` in
// order, not only from the last: the set is cleared, then each string adds
// its rules (an empty string adds none, so the one-empty-string list printed
// for an empty set reads back as an empty set). On failure `set` is left as
// it was.
template <>
void cf_lex_cast<zv::RuleSet>(zv::RuleSet* set, const cf_lex_list_t& texts);

// The value of a quoted-string token (the text between the quotes, the
// opening quote undoubled) or of an identifier token (unchanged); any other
// text raises the invalid-value error.
std::string cf_rule_unquote(const char* begin, const char* end);
