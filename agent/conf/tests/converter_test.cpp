#include "agent/conf/converter.hpp"

#include <boost/system/system_error.hpp>

#include "agent/conf/typed_map.hpp"
#include "conf_fakes.hpp"
#include "conf_test_support.hpp"

namespace {

using namespace qe::conf;

// Server numbers as a current server gives them; Talvid only from 3.62.
fake_server_numbers_t server_numbers()
{
    return fake_server_numbers_t({{11, zv::APP_KORVEL},
                                  {40, zv::APP_KESTRIN},
                                  {77, zv::APP_QESKAN},
                                  {52, zv::APP_OBRENN},
                                  {156, zv::APP_TALVID}});
}

// A store with dotted names, a Talvid option and one whose remote section
// names no component.
std::unique_ptr<options_store_t> small_store()
{
    auto store = std::make_unique<options_store_t>();
    add_option(*store, zv::APP_KORVEL, {"Korvel", "P.Q"});
    add_option(*store, zv::APP_KORVEL, {"Korvel", "P.R"});
    add_option(*store, zv::APP_KORVEL, {"Korvel", "Log"});
    add_option(*store, zv::APP_TALVID, {"Talvid", "Mode"});
    add_mapped_option(*store, zv::APP_KORVEL, {"Korvel", "Lost"}, {"Nowhere", "Lost"});
    return store;
}

std::string to_local(const converter_t& converter, unsigned component, const key_values_t& keys,
                     const std::string& before = "option { key: \"untouched\" }")
{
    zv::LexMap out = lexmap(before);
    converter.enterprise_config_to_lexmap(component, one_node_config(keys), &out);
    return short_text(out);
}

// Each server tree as "component: key=v1|v2 ..." in key order.
std::string to_server(const converter_t& converter, const std::string& map)
{
    std::map<unsigned, network::proto::cfg::config_t> out;
    converter.lexmap_to_enterprise_config(lexmap(map), &out);
    std::string text;
    for (const auto& [component, config] : out) {
        text += (text.empty() ? "" : "; ") + std::to_string(component) + ":";
        for (const auto& [key, values] : config.roots().front()->attributes()) {
            text += " " + key + "=";
            for (size_t i = 0; i < values.size(); ++i)
                text += (i ? "|" : "") + values[i];
        }
        text += " @" + config.roots().front()->id();
    }
    return text;
}

TEST(Converter, ServerToLocal)
{
    fake_server_numbers_t traits = server_numbers();
    converter_t small(traits, small_store);
    converter_t real(traits);
    agent_log_capture log;

    EXPECT_EQ(to_local(small, 999, {{"Log", {"x"}}}), "option { key: \"untouched\" }");
    EXPECT_EQ(to_local(small, 77, {{"Log", {"x"}}}), "option { key: \"untouched\" }");
    EXPECT_EQ(log.take(), (lines_t{"Error: Configuration for component 999 ignored: application unknown",
                                   "Error: Configuration for component 77 ignored: unknown INI section"}));

    EXPECT_EQ(to_local(small, 11, {{"P.R", {"2"}}, {"P.Q", {"1"}}, {"Other", {"o"}}, {"Log", {"l"}}}),
              "option { key: \"Korvel\" map { option { key: \"Log\" value { item: \"l\" } } "
              "option { key: \"P\" map { option { key: \"Q\" value { item: \"1\" } } "
              "option { key: \"R\" value { item: \"2\" } } } } } }");
    EXPECT_EQ(log.take(), (lines_t{"Debug: Converting enterprise configuration for component 11 (APP_KORVEL)",
                                   "Debug: Unknown remote option Korvel.Other"}));

    // The option table: a refused value is left out.
    EXPECT_EQ(to_local(real, 11, {{"WatchdogInterval", {"90"}}, {"MaxForks", {"4", "5"}}}),
              "option { key: \"Korvel\" map { option { key: \"WatchdogInterval\" value { item: \"90\" } } } }");
    log.take();
    EXPECT_EQ(to_local(real, 40, {{"Share.public.ExcludedPath", {"/a", "/b"}}, {"Share.public.OnAdware", {"1"}}}),
              "option { key: \"Kestrin\" map { option { key: \"Share\" map { option { key: \"public\" map { "
              "option { key: \"ExcludedPath\" value { item: \"/a\" item: \"/b\" } } "
              "option { key: \"OnAdware\" value { item: \"1\" } } } } } } } }");
}

TEST(Converter, LocalToServer)
{
    fake_server_numbers_t traits = server_numbers();
    converter_t converter(traits, small_store);
    converter.set_station_id("st-1");
    agent_log_capture log;

    EXPECT_EQ(to_server(converter,
                        "option { key: \"Korvel\" map { option { key: \"P\" map { option { key: \"Q\" value { item: "
                        "\"a b\" } } } } option { key: \"Log\" value { item: \"l\" } } option { key: \"Odd\" value "
                        "{ } } } } option { key: \"Flat\" value { item: \"x\" } }"),
              "11: Log=l P.Q=a b @st-1");
    EXPECT_EQ(log.take(), lines_t{"Debug: Unknown local option Korvel.Odd"});

    const auto talvid = "option { key: \"Talvid\" map { option { key: \"Mode\" value { item: \"m\" } } } }";
    EXPECT_EQ(to_server(converter, talvid), "156: Mode=m @st-1");
    traits.rows.pop_back();  // a server before 3.62: no number for Talvid
    const struct {
        const char* map;
        const char* text;
    } refusals[] = {
        {talvid, "app: "},
        {"option { key: \"Korvel\" map { option { key: \"Lost\" value { item: \"x\" } } } }", "key: "},
    };
    for (const auto& r : refusals) {
        std::map<unsigned, network::proto::cfg::config_t> out;
        out[1];
        try {
            converter.lexmap_to_enterprise_config(lexmap(r.map), &out);
            ADD_FAILURE() << r.map;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), zv::EC_INVALID_STATE);
            EXPECT_EQ(std::string(e.what()).rfind(r.text, 0), 0u) << e.what();
        }
        EXPECT_EQ(out.size(), 1u) << "output kept";
    }
}

TEST(Converter, RemoteNamesAreQuoted)
{
    fake_server_numbers_t traits = server_numbers();
    converter_t converter(traits, [] {
        auto store = std::make_unique<options_store_t>();
        add_mapped_option(*store, zv::APP_KORVEL, {"Korvel", "Spaced"}, {"Korvel", "Two words"});
        return store;
    });
    EXPECT_EQ(
        to_server(converter, "option { key: \"Korvel\" map { option { key: \"Spaced\" value { item: \"v\" } } } }"),
        "11: Two%Swords=v @");
}

TEST(Converter, UnixAgentKeys)
{
    fake_server_numbers_t traits = server_numbers();
    converter_t converter(traits, small_store);
    const struct {
        const char* name;
        key_values_t keys;
        std::string map;
        std::string ini;
    } cases[] = {
        {"two keys",
         {{"Discovery", {"yes"}}, {"LogLevel", {""}}, {"Other", {"1"}}},
         "option { key: \"QEAgent\" map { option { key: \"Discovery\" value { item: \"yes\" } } "
         "option { key: \"LogLevel\" value { item: \"\" } } } }",
         "-"},
        {"all seven in their order, first values",
         {{"ShowIconInTray", {"1"}},
          {"OldBasesNotificationPeriod", {"60"}},
          {"MobileMode", {"On"}},
          {"DebugIpc", {"0"}},
          {"LogLevel", {"Info"}},
          {"Log", {"Auto", "x"}},
          {"Discovery", {"1"}}},
         "option { key: \"QEAgent\" map { option { key: \"Discovery\" value { item: \"1\" } } "
         "option { key: \"Log\" value { item: \"Auto\" } } option { key: \"LogLevel\" value { item: \"Info\" } } "
         "option { key: \"DebugIpc\" value { item: \"0\" } } option { key: \"MobileMode\" value { item: \"On\" } } "
         "option { key: \"OldBasesNotificationPeriod\" value { item: \"60\" } } "
         "option { key: \"ShowIconInTray\" value { item: \"1\" } } } }",
         "-"},
        {"none of the keys", {{"Other", {"1"}}, {"Discovery", {}}}, "", "-"},
        {"quoted ini", {{"zarvo.ini", {"\"[Root]\nLog = Auto\""}}}, "", "[Root]\nLog = Auto"},
        {"one quote stays", {{"zarvo.ini", {"\""}}}, "", "\""},
        {"empty quotes", {{"zarvo.ini", {"\"\""}}}, "", ""},
        {"unquoted", {{"zarvo.ini", {"\"[Root]"}}}, "", "\"[Root]"},
        {"empty ini keeps the text", {{"zarvo.ini", {""}}}, "", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zv::LexMap out = lexmap("option { key: \"first\" }");
        std::string ini = "-";
        converter.convert_local_options(one_node_config(c.keys), &out, &ini);
        EXPECT_EQ(short_text(out), "option { key: \"first\" }" + (c.map.empty() ? "" : " " + c.map));
        EXPECT_EQ(ini, c.ini);
    }
}

// The unix agent's keys go to the agent's own ini section: a value with a line
// break or NUL is refused like every other, and the others are kept.
TEST(Converter, UnixAgentValuesWithLineBreaksAreRefused)
{
    fake_server_numbers_t traits = server_numbers();
    converter_t converter(traits, small_store);
    const struct {
        std::string key, value;
    } cases[] = {
        {"LogLevel", "Info\n[Root]\nUseMesh = yes"},
        {"Log", "Auto\r"},
        {"Discovery", std::string("1\0", 2)},
        {"DebugIpc", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        agent_log_capture log;
        zv::LexMap out;
        std::string ini = "-";
        converter.convert_local_options(one_node_config({{c.key, {c.value}}, {"MobileMode", {"On"}}}), &out, &ini);
        EXPECT_EQ(short_text(out),
                  "option { key: \"QEAgent\" map { option { key: \"MobileMode\" value { item: \"On\" } } } }");
        EXPECT_EQ(starting_with(log.lines(), "Error"),
                  (lines_t{"Error: Cannot decode option " + c.key + ": line break or NUL in value: Invalid option value"}));
    }
}

TEST(Converter, Fixups)
{
    const struct {
        const char* name;
        void (*fixup)(zv::LexMap*);
        std::string before, after;
        lines_t lines;
    } cases[] = {
        {"http check on",
         fix_http_check,
         R"(option { key: "Obrenn" map { option { key: "HttpCheckAddress" value { item: "No" } } option { key: "A" } )"
         R"(option { key: "HttpCheckContent" value { item: "Yes" } } } })",
         R"(option { key: "Obrenn" map { option { key: "A" } option { key: "InspectHttp" value { item: "On" } } } })",
         {"Debug: Options Obrenn.HttpCheckAddress & Obrenn.HttpCheckContent corrected"}},
        {"http check off (case matters, no items)",
         fix_http_check,
         R"(option { key: "Obrenn" map { option { key: "HttpCheckContent" value { } } )"
         R"(option { key: "HttpCheckAddress" value { item: "yes" } } } })",
         R"(option { key: "Obrenn" map { option { key: "InspectHttp" value { item: "Off" } } } })",
         {"Debug: Options Obrenn.HttpCheckAddress & Obrenn.HttpCheckContent corrected"}},
        {"http check needs both",
         fix_http_check,
         R"(option { key: "Obrenn" map { option { key: "HttpCheckAddress" value { item: "Yes" } } } })",
         R"(option { key: "Obrenn" map { option { key: "HttpCheckAddress" value { item: "Yes" } } } })",
         {}},
        {"http check: a key without value does not count",
         fix_http_check,
         R"(option { key: "Obrenn" map { option { key: "HttpCheckAddress" } )"
         R"(option { key: "HttpCheckContent" value { item: "Yes" } } } })",
         R"(option { key: "Obrenn" map { option { key: "HttpCheckAddress" } )"
         R"(option { key: "HttpCheckContent" value { item: "Yes" } } } })",
         {}},
        {"section holding a value is no section",
         fix_http_check,
         R"(option { key: "Obrenn" value { item: "x" } })",
         R"(option { key: "Obrenn" value { item: "x" } })",
         {}},
        {"max forks 0",
         fix_max_forks,
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "0" } } } })",
         R"(option { key: "Korvel" map { option { key: "MaxForks" } } })",
         {"Debug: Option Korvel.MaxForks corrected"}},
        {"max forks empty",
         fix_max_forks,
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "" } } } })",
         R"(option { key: "Korvel" map { option { key: "MaxForks" } } })",
         {"Error: Invalid Korvel.MaxForks value: ", "Debug: Option Korvel.MaxForks corrected"}},
        {"max forks not a number",
         fix_max_forks,
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "4x\n" } } } })",
         R"(option { key: "Korvel" map { option { key: "MaxForks" } } })",
         {"Error: Invalid Korvel.MaxForks value: 4x\\n", "Debug: Option Korvel.MaxForks corrected"}},
        {"max forks -3 stays",
         fix_max_forks,
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "-3" } } } })",
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "-3" } } } })",
         {}},
        {"max forks 8 stays",
         fix_max_forks,
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "+8" } } } })",
         R"(option { key: "Korvel" map { option { key: "MaxForks" value { item: "+8" } } } })",
         {}},
        {"old bases 60",
         fix_old_bases_notification_period,
         R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "60" item: "7" } } } })",
         R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "60000" item: "7" } } } })",
         {"Debug: Option QEAgent.OldBasesNotificationPeriod corrected"}},
        {"old bases largest that fits",
         fix_old_bases_notification_period,
         R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "+18446744073709551" } } } })",
         R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "18446744073709551000" } } } })",
         {"Debug: Option QEAgent.OldBasesNotificationPeriod corrected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        zv::LexMap map = lexmap(c.before);
        c.fixup(&map);
        EXPECT_EQ(short_text(map), short_text(lexmap(c.after)));
        EXPECT_EQ(log.lines(), c.lines);
    }

    for (const char* refused : {"x", "", "-5", "18446744073709552", "18446744073709551616", " 6"}) {
        SCOPED_TRACE(refused);
        agent_log_capture log;
        const std::string text =
            std::string(R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: ")") +
            refused + "\" } } } }";
        zv::LexMap map = lexmap(text);
        fix_old_bases_notification_period(&map);
        EXPECT_EQ(short_text(map), short_text(lexmap(text)));
        EXPECT_EQ(log.lines(), lines_t{});
    }
}

TEST(Converter, InspectHttpAndTheStandardLists)
{
    const struct {
        const char* item;
        const char* check;
    } cases[] = {{"On", "Yes"}, {"on", "No"}, {"Off", "No"}};
    for (const auto& c : cases) {
        agent_log_capture log;
        zv::LexMap map =
            lexmap(std::string(R"(option { key: "Obrenn" map { option { key: "InspectHttp" value { item: ")") + c.item +
                   R"(" } } option { key: "Z" } } })");
        fixups_t().apply_outgoing(&map);
        EXPECT_EQ(
            short_text(map),
            short_text(lexmap(std::string(R"(option { key: "Obrenn" map { option { key: "Z" } )") +
                              R"(option { key: "HttpCheckAddress" value { item: ")" + c.check +
                              R"(" } } option { key: "HttpCheckContent" value { item: ")" + c.check + R"(" } } } })")))
            << c.item;
        EXPECT_EQ(log.lines(), lines_t{"Debug: Options Obrenn.InspectHttp corrected"});
    }

    // Incoming: all three in order on one map.
    agent_log_capture log;
    zv::LexMap map =
        lexmap(R"(option { key: "QEAgent" map { option { key: "OldBasesNotificationPeriod" value { item: "2" } } } })"
               R"( option { key: "Korvel" map { option { key: "MaxForks" value { item: "0" } } } })"
               R"( option { key: "Obrenn" map { option { key: "HttpCheckAddress" value { item: "Yes" } } )"
               R"(option { key: "HttpCheckContent" value { item: "No" } } } })");
    fixups_t().apply_incoming(&map);
    EXPECT_EQ(log.lines(), (lines_t{"Debug: Options Obrenn.HttpCheckAddress & Obrenn.HttpCheckContent corrected",
                                    "Debug: Option Korvel.MaxForks corrected",
                                    "Debug: Option QEAgent.OldBasesNotificationPeriod corrected"}));
    EXPECT_EQ(find_value_option(*find_map_at_path("Obrenn", map), "InspectHttp"), 0);
    EXPECT_EQ(find_value_option(*find_map_at_path("Korvel", map), "MaxForks"), -1);
}

}  // namespace
