#include "agent/conf/rule_set_options.hpp"

#include <boost/xpressive/xpressive_static.hpp>

#include "agent/conf/config_reader.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/rules/rule_parser.hpp"

namespace qe::conf {

namespace {

// Empty slots <key>0 .. <key><last> when the server sends `key` with a value.
void add_empty_slots(const config_reader_t& reader, const std::string& key, char last, zv::LexMap& out)
{
    if (!reader.has(key))
        return;
    const zv::LexValue empty;
    for (char digit = '0'; digit <= last; ++digit)
        add_value_option(out, key + digit, empty);
}

}  // namespace

bool validate_rule_set(const std::list<std::string>& values)
{
    zv::RuleSet rules;
    for (const auto& value : values) {
        try {
            cf_rule_parse(value, rules);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, [&] {
                return "Cannot parse rule " + loggable_value(value, false) + ": " + current_exception_text(e);
            });
            return false;
        }
    }
    return true;
}

zv::LexMap decode_icapd_rule_set_section(const network::proto::cfg::config_t& config)
{
    zv::LexMap out;
    add_empty_slots(config_reader_t(config), "RuleSet", '6', out);
    return out;
}

zv::LexMap decode_rule_set_section(const network::proto::cfg::config_t& config)
{
    const config_reader_t reader(config);
    zv::LexMap out;
    for (const char* key : {"MilterRuleSet", "SpamdRuleSet", "RspamdRuleSet"})
        add_empty_slots(reader, key, '8', out);
    return out;
}

zv::LexMap decode_smb_shares(const network::proto::cfg::config_t&)
{
    zv::LexMap out;
    zv::LexOption& share = *out.add_option();
    share.set_key("Share");
    share.mutable_map();
    return out;
}

key_pattern_t make_share_key_pattern(const std::string& key)
{
    using namespace boost::xpressive;
    // Word characters spelt out, so that no locale widens them.
    return {"Kestrin",
            as_xpr("Share.") >> +set[range('a', 'z') | range('A', 'Z') | range('0', '9') | '_'] >> '.' >> as_xpr(key)};
}

void add_value_option(zv::LexMap& map, const std::string& key, const zv::LexValue& value)
{
    zv::LexOption& option = *map.add_option();
    option.set_key(key);
    option.mutable_value()->CopyFrom(value);
}

}  // namespace qe::conf
