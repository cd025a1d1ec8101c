#include "agent/conf/option_table.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <set>

#include "agent/conf/typed_map.hpp"
#include "conf_test_support.hpp"
#include "frame/app/component_names.hpp"

namespace {

using namespace qe::conf;
using list_t = std::list<std::string>;

const options_store_t& table()
{
    static const auto store = options_store_factory_t::create_options_store();
    return *store;
}

// Converts the server's section as the converter does, keys left flat: the
// section codec's entries first, then each known key that validates.
zv::LexMap convert(const std::string& section, const key_values_t& keys)
{
    const auto config = one_node_config(keys);
    zv::LexMap out = table().make_section(section, config);
    zv::LexOption& entry = *out.mutable_option(0);
    for (const auto& [name, values] : keys) {
        option_t option;
        const list_t server(values.begin(), values.end());
        if (!table().find_by_remote({section, name}, option) || (option.validator && !option.validator(server)))
            continue;
        zv::LexValue value;
        if (option.to_local(server, value))
            find_or_add_option(option.local.name, *entry.mutable_map()).mutable_value()->CopyFrom(value);
    }
    return out;
}

TEST(OptionTable, Shape)
{
    std::vector<std::pair<std::string, int>> sections;
    for (const auto& option : table().all_options()) {
        if (sections.empty() || sections.back().first != option.local.section)
            sections.emplace_back(option.local.section, 0);
        ++sections.back().second;
        std::string name;
        EXPECT_TRUE(qe::utils::get_component_name(option.app, name)) << option.local.to_string();
        EXPECT_EQ(name, option.local.section) << option.local.to_string();
        EXPECT_EQ(option.remote.section, option.local.section == "Sollet" ? "Obrenn" : option.local.section)
            << option.local.to_string();
    }
    EXPECT_EQ(sections, (std::vector<std::pair<std::string, int>>{{"Root", 8},
                                                                  {"Lumbra", 8},
                                                                  {"Korvel", 5},
                                                                  {"Sollet", 38},
                                                                  {"Amblet", 13},
                                                                  {"Harven", 21},
                                                                  {"ICAPD", 44},
                                                                  {"Kestrin", 26},
                                                                  {"NSS", 23},
                                                                  {"Pirrel", 21}}));
    EXPECT_EQ(table().option_count(), 207u);
    EXPECT_EQ(table().pattern_count(), 19u);
    EXPECT_EQ(table().section_codec_count(), 3u);

    std::set<std::string> validated, secret;
    for (const auto& option : table().all_options()) {
        if (option.validator)
            validated.insert(option.remote.to_string());
        if (option.secret)
            secret.insert(option.local.to_string());
    }
    EXPECT_EQ(validated, (std::set<std::string>{"ICAPD.RuleSet", "Pirrel.MilterRuleSet", "Pirrel.SpamdRuleSet",
                                                "Pirrel.RspamdRuleSet"}));
    EXPECT_EQ(secret, std::set<std::string>{"Pirrel.RepackPassword"});
}

const char* kind_name(value_kind_t kind)
{
    switch (kind) {
    case value_kind_t::plain: return "plain";
    case value_kind_t::absolute_path: return "absolute_path";
    case value_kind_t::interval: return "interval";
    case value_kind_t::size: return "size";
    }
    return "?";
}

// Every entry of the table against the expected rows kept as test data
// (option_table_rows.txt), field by field and in registration order; the
// patterns through a share key of each.
TEST(OptionTable, EveryRowAsExpected)
{
    std::ifstream file(std::string(TEST_SOURCE_ROOT) + "/agent/conf/tests/option_table_rows.txt");
    ASSERT_TRUE(file.is_open());
    std::vector<std::string> options, patterns;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        (line.rfind("option ", 0) == 0 ? options : patterns).push_back(line);
    }
    ASSERT_EQ(options.size(), 207u);
    ASSERT_EQ(patterns.size(), 19u);

    std::vector<std::string> built;
    for (const auto& option : table().all_options())
        built.push_back("option " + std::to_string(int(option.app)) + " " + option.local.section + " " +
                        option.local.name + " " + option.remote.section + " " + option.remote.name + " " +
                        kind_name(option.kind) + " " + (option.is_list ? "list" : "single") + " " +
                        (option.validator ? "validator" : "-"));
    ASSERT_EQ(built.size(), options.size());
    for (size_t i = 0; i < options.size(); ++i)
        EXPECT_EQ(built[i], options[i]) << "row " << i + 1;

    for (const auto& row : patterns) {
        std::istringstream fields(row);
        std::string word, app, section, key;
        fields >> word >> app >> section >> key;
        SCOPED_TRACE(row);
        option_t local, remote;
        ASSERT_TRUE(table().find_by_local({section, "Share.s1." + key}, local));
        ASSERT_TRUE(table().find_by_remote({section, "Share.s1." + key}, remote));
        for (const auto* found : {&local, &remote})
            EXPECT_EQ("pattern " + std::to_string(int(found->app)) + " " + section + " " + key + " " +
                          kind_name(found->kind) + " " + (found->is_list ? "list" : "single"),
                      row);
    }
}

TEST(OptionTable, KeysBothWays)
{
    const struct {
        option_key_t remote;
        const char* local;  // null: no option
        value_kind_t kind = value_kind_t::plain;
        bool list = false;
    } remotes[] = {
        {{"Obrenn", "BlockMiners"}, "Sollet.BlockCryptocurrencyMiningPools", value_kind_t::plain, false},
        {{"Obrenn", "BlockEmploymentWebsites"}, "Sollet.BlockJobs", value_kind_t::plain, false},
        {{"Obrenn", "StartObrenn"}, "Sollet.OutputDivertEnable", value_kind_t::plain, false},
        {{"Obrenn", "Blacklist"}, "Sollet.Blacklist", value_kind_t::plain, true},
        {{"Sollet", "BlockMiners"}, nullptr},
        {{"Obrenn", "BlockCryptocurrencyMiningPools"}, nullptr},
        {{"ICAPD", "BlockMiners"}, "ICAPD.BlockCryptocurrencyMiningPools", value_kind_t::plain, false},
        {{"Pirrel", "MilterScanTimeout"}, "Pirrel.ScanTimeout", value_kind_t::interval, false},
        {{"Pirrel", "ScanTimeout"}, nullptr},
        {{"Pirrel", "MilterMaxCompressionRatio"}, "Pirrel.MaxCompressionRatio", value_kind_t::plain, false},
        {{"Pirrel", "SpamdRuleSet"}, "Pirrel.SpamdRuleSet0", value_kind_t::plain, true},
        {{"ICAPD", "ScanTimeout"}, "ICAPD.ScanTimeout", value_kind_t::plain, false},
        {{"Harven", "ScanTimeout"}, "Harven.ScanTimeout", value_kind_t::interval, false},
        {{"ICAPD", "RuleSet"}, "ICAPD.RuleSet0", value_kind_t::plain, true},
        {{"ICAPD", "RuleSet0"}, nullptr},
        {{"ICAPD", "RuleSet1"}, nullptr},
        {{"Lumbra", "MaxCacheSize"}, "Lumbra.MaxCacheSize", value_kind_t::size, false},
        {{"Kestrin", "MaxCacheSize"}, "Kestrin.MaxCacheSize", value_kind_t::plain, false},
        {{"Kestrin", "ExcludedPath"}, "Kestrin.ExcludedPath", value_kind_t::plain, true},
        {{"Kestrin", "Share.public.ExcludedPath"},
         "Kestrin.Share.public.ExcludedPath",
         value_kind_t::absolute_path,
         true},
        {{"Kestrin", "Share.public.ScanTimeout"}, "Kestrin.Share.public.ScanTimeout", value_kind_t::interval, false},
        {{"Kestrin", "Share.public.OnAdware"}, "Kestrin.Share.public.OnAdware", value_kind_t::plain, false},
        {{"Kestrin", "Share.public.LogLevel"}, nullptr},
        {{"Amblet", "Share.public.OnAdware"}, nullptr},
        {{"Root", "RunDir"}, "Root.RunDir", value_kind_t::absolute_path, false},
        {{"Root", "rundir"}, nullptr},
    };
    for (const auto& r : remotes) {
        option_t option;
        ASSERT_EQ(table().find_by_remote(r.remote, option), r.local != nullptr) << r.remote.to_string();
        if (!r.local)
            continue;
        EXPECT_EQ(option.local.to_string(), r.local) << r.remote.to_string();
        EXPECT_EQ(option.kind, r.kind) << r.remote.to_string();
        EXPECT_EQ(option.is_list != 0, r.list) << r.remote.to_string();
        // and back
        option_t back;
        ASSERT_TRUE(table().find_by_local(option.local, back)) << r.local;
        EXPECT_EQ(back.remote, r.remote) << r.local;
    }
    for (const option_key_t& local :
         {option_key_t{"ICAPD", "RuleSet1"}, option_key_t{"ICAPD", "RuleSet6"},
          option_key_t{"Pirrel", "MilterScanTimeout"}, option_key_t{"Obrenn", "StartObrenn"}}) {
        option_t option;
        EXPECT_FALSE(table().find_by_local(local, option)) << local.to_string();
    }
}

TEST(OptionTable, ScanTimeoutsTowardTheServer)
{
    zv::LexValue local;
    local.add_item("30s");
    for (const auto& [key, server] :
         std::vector<std::pair<option_key_t, list_t>>{{{"ICAPD", "ScanTimeout"}, {"30s"}},
                                                      {{"Harven", "ScanTimeout"}, {"30"}},
                                                      {{"Pirrel", "ScanTimeout"}, {"30"}}}) {
        option_t option;
        ASSERT_TRUE(table().find_by_local(key, option));
        list_t out;
        EXPECT_TRUE(option.to_remote(local, out));
        EXPECT_EQ(out, server) << key.to_string();
    }
}

TEST(OptionTable, SectionsFromTheServer)
{
    const std::string valid = "url_host in (\"a\") : PASS";
    std::string empty_slots;
    for (int i = 1; i <= 6; ++i)
        empty_slots += " option { key: \"RuleSet" + std::to_string(i) + "\" value { } }";

    agent_log_capture log;
    EXPECT_EQ(short_text(convert("ICAPD", {{"RuleSet", {valid}}, {"Start", {"1"}}})),
              short_text(lexmap("option { key: \"ICAPD\" map { option { key: \"RuleSet0\" value { item: '" + valid +
                                "' } }" + empty_slots + " option { key: \"Start\" value { item: \"1\" } } } }")));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(short_text(convert("ICAPD", {{"RuleSet", {valid, "PASS, REJECT, #"}}})),
              short_text(lexmap("option { key: \"ICAPD\" map { option { key: \"RuleSet0\" value { } }" + empty_slots +
                                " } }")));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Error: Cannot parse rule PASS, REJECT, #: ", 0), 0u) << log.lines()[0];

    const zv::LexMap pirrel = convert("Pirrel", {{"SpamdRuleSet", {valid}}});
    ASSERT_EQ(pirrel.option(0).map().option_size(), 9);
    EXPECT_EQ(pirrel.option(0).map().option(0).value().item(0), valid);
    EXPECT_EQ(pirrel.option(0).map().option(8).key(), "SpamdRuleSet8");

    EXPECT_EQ(short_text(convert("Kestrin", {})),
              "option { key: \"Kestrin\" map { option { key: \"Share\" map { } } } }");
    EXPECT_EQ(short_text(convert("Root", {})), "option { key: \"Root\" }");
}

}  // namespace
