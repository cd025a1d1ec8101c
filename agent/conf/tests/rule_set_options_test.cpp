#include "agent/conf/rule_set_options.hpp"

#include "conf_test_support.hpp"
#include "proto/cfg/config.hpp"

namespace {

using namespace qe::conf;
using list_t = std::list<std::string>;

// The option keys of a section codec's result, "=" marking an empty value.
std::vector<std::string> entries(const zv::LexMap& map)
{
    std::vector<std::string> out;
    for (const auto& option : map.option())
        out.push_back(option.key() + (option.has_value() && option.value().item_size() == 0 ? "=" : "?"));
    return out;
}

std::vector<std::string> slots(const std::string& key, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(key + std::to_string(i) + "=");
    return out;
}

TEST(RuleSetOptions, Validator)
{
    const std::string valid = "url_host in (\"a\") : PASS";
    agent_log_capture log;
    EXPECT_TRUE(validate_rule_set({}));
    EXPECT_TRUE(validate_rule_set({valid, "REJECT", ""}));
    EXPECT_TRUE(log.lines().empty());

    // The first bad rule ends the check; later ones are not read.
    EXPECT_FALSE(validate_rule_set({valid, "url_host in (\"a\")", "PASS, REJECT, #"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Error: Cannot parse rule url_host in (\"a\"): ", 0), 0u) << log.lines()[0];

    // A server's line break cannot start a log line of its own.
    EXPECT_FALSE(validate_rule_set({"PASS\nError: forged"}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].rfind("Error: Cannot parse rule PASS\\nError: forged: ", 0), 0u) << log.lines()[1];
    EXPECT_EQ(log.lines()[1].find('\n'), std::string::npos);
}

TEST(RuleSetOptions, RuleSetSlotCodecs)
{
    using keys_t = std::vector<std::string>;
    const auto icapd = [](const key_values_t& keys) {
        return entries(decode_icapd_rule_set_section(one_node_config(keys)));
    };
    const auto pirrel = [](const key_values_t& keys) {
        return entries(decode_rule_set_section(one_node_config(keys)));
    };

    EXPECT_EQ(icapd({{"RuleSet", {"PASS"}}}), slots("RuleSet", 7));
    EXPECT_EQ(icapd({{"ruleset", {"PASS", "REJECT"}}}), slots("RuleSet", 7));
    EXPECT_EQ(icapd({{"RuleSet", {}}}), keys_t{});
    EXPECT_EQ(icapd({{"RuleSet0", {"PASS"}}, {"Other", {"1"}}}), keys_t{});
    EXPECT_EQ(entries(decode_icapd_rule_set_section(network::proto::cfg::config_t())), keys_t{});

    EXPECT_EQ(pirrel({{"SpamdRuleSet", {"PASS"}}}), slots("SpamdRuleSet", 9));
    EXPECT_EQ(pirrel({{"MilterRuleSet", {}}, {"RspamdRuleSet", {""}}}), slots("RspamdRuleSet", 9));
    keys_t all = slots("MilterRuleSet", 9);
    for (const char* key : {"SpamdRuleSet", "RspamdRuleSet"})
        for (const auto& slot : slots(key, 9))
            all.push_back(slot);
    EXPECT_EQ(pirrel({{"RspamdRuleSet", {"a"}}, {"SpamdRuleSet", {"b"}}, {"MilterRuleSet", {"c"}}}), all);
    EXPECT_EQ(pirrel({{"RuleSet", {"PASS"}}}), keys_t{});
}

TEST(RuleSetOptions, Shares)
{
    for (const auto& keys : {key_values_t{}, key_values_t{{"Share.public.OnAdware", {"1"}}}})
        EXPECT_EQ(short_text(decode_smb_shares(one_node_config(keys))), "option { key: \"Share\" map { } }");

    const struct {
        const char* name;
        bool matches;
    } names[] = {
        {"Share.docs.OnAdware", true},     {"Share.My_Docs_2.OnAdware", true},   {"Share.x.OnAdware", true},
        {"Share.my.docs.OnAdware", false}, {"Share.my-docs.OnAdware", false},    {"share.docs.OnAdware", false},
        {"Share..OnAdware", false},        {"Share.docs.onadware", false},       {"Share.docs.OnAdwareX", false},
        {"XShare.docs.OnAdware", false},   {"Share.d\xc3\xa9s.OnAdware", false}, {"OnAdware", false},
    };
    const key_pattern_t pattern = make_share_key_pattern("OnAdware");
    EXPECT_EQ(pattern.section, "Kestrin");
    for (const auto& n : names) {
        EXPECT_EQ(pattern.matches({"Kestrin", n.name}), n.matches) << n.name;
        EXPECT_FALSE(pattern.matches({"Amblet", n.name})) << n.name;
    }
    // A key name is matched literally, not as an expression.
    EXPECT_FALSE(make_share_key_pattern("On.dware").matches({"Kestrin", "Share.x.OnAdware"}));
    EXPECT_TRUE(make_share_key_pattern("On.dware").matches({"Kestrin", "Share.x.On.dware"}));
}

TEST(RuleSetOptions, AddValueOption)
{
    zv::LexMap map;
    zv::LexValue value;
    value.add_item("a");
    add_value_option(map, "k", value);
    add_value_option(map, "k", zv::LexValue());
    EXPECT_EQ(short_text(map), "option { key: \"k\" value { item: \"a\" } } option { key: \"k\" value { } }");
}

}  // namespace
