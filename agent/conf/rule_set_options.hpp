#pragma once
// The server options that need more than one value conversion per key: rule
// sets (one server list goes to slot 0 of numbered local slots, which the
// section codecs first set empty) and the per-share options of Kestrin (key
// patterns "Share.<share>.<key>", and a section codec that starts the
// section with an empty "Share" map).

#include <list>
#include <string>

#include "agent/conf/options_store.hpp"

namespace qe::conf {

// True when every value parses as rule text (also for no value); the first
// that does not ends the check with an Error line "Cannot parse rule ...".
bool validate_rule_set(const std::list<std::string>& values);

// RuleSet0 .. RuleSet6, each empty, when the server sends RuleSet.
zv::LexMap decode_icapd_rule_set_section(const network::proto::cfg::config_t& config);
// <Key>0 .. <Key>8, each empty, for each of MilterRuleSet, SpamdRuleSet and
// RspamdRuleSet that the server sends.
zv::LexMap decode_rule_set_section(const network::proto::cfg::config_t& config);
// One entry "Share" holding an empty map, whatever the server sent.
zv::LexMap decode_smb_shares(const network::proto::cfg::config_t& config);

// Section Kestrin; the whole name "Share." + word characters + "." + `key`.
key_pattern_t make_share_key_pattern(const std::string& key);

void add_value_option(zv::LexMap& map, const std::string& key, const zv::LexValue& value);

}  // namespace qe::conf
