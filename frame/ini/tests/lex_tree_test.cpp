#include "frame/ini/lex_tree.hpp"

#include "frame/tests/recording_sink.hpp"
#include "ini_test_support.hpp"

#include <google/protobuf/text_format.h>

namespace {

using lines_t = std::vector<std::string>;

zv::LexMap lexmap(const std::string& text)
{
    zv::LexMap message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

lines_t dump(const cf_lex_map_t& map, const std::string& prefix = "")
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    cf_lex_log(cf_log_t::Info, prefix, map);
    return sink->lines;
}

TEST(LexTree, Names)
{
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } pairs[] = {
        {"LOG_LEVEL", "loglevel", true}, {"Log_Level", "L_o_g_level_", true}, {"", "__", true},
        {"a", "", false},                {"ab", "a", false},                  {"a.b", "ab", false},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(cf_lex_name_equal(p.a, p.b), p.equal) << p.a << " " << p.b;
        EXPECT_EQ(cf_lex_name_equal(p.b, p.a), p.equal) << p.b << " " << p.a;
        EXPECT_EQ(cf_lex_name_key(p.a) == cf_lex_name_key(p.b), p.equal) << p.a << " " << p.b;
    }
    EXPECT_EQ(cf_lex_name_key("Log_Level_2"), "loglevel2");
    EXPECT_TRUE(cf_lex_is_name("a_1"));
    EXPECT_FALSE(cf_lex_is_name(""));
    EXPECT_FALSE(cf_lex_is_name("a.b"));
    EXPECT_FALSE(cf_lex_is_name("a-b"));
    const struct {
        const char* snake;
        const char* camel;
    } camel[] = {{"log_level", "LogLevel"}, {"_a", "_a"}, {"a__b", "A_b"}, {"x", "X"}, {"", ""}, {"a_", "A"}};
    for (const auto& c : camel)
        EXPECT_EQ(cf_lex_name_camel(c.snake), c.camel) << c.snake;
}

TEST(LexTree, FindAddErase)
{
    cf_lex_map_t map;
    cf_lex_get_or_add(map, "Log_Level").values_or_create().push_back("3");
    cf_lex_node_t& again = cf_lex_get_or_add(map, "loglevel");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].name, "Log_Level");
    ASSERT_TRUE(again.values);
    EXPECT_EQ(*again.values, lines_t{"3"});
    EXPECT_EQ(cf_lex_find(map, "LOGLEVEL"), &again);
    EXPECT_EQ(cf_lex_find(map, "other"), nullptr);

    cf_lex_get_or_add(map, "b");
    map.push_back({"LOG_LEVEL", {}});
    EXPECT_EQ(cf_lex_names(map), (lines_t{"Log_Level", "b", "LOG_LEVEL"}));
    cf_lex_erase(map, "loglevel");
    EXPECT_EQ(cf_lex_names(map), lines_t{"b"});
    EXPECT_FALSE(map[0].node.values || map[0].node.children);
}

TEST(LexTree, CopiesAreDeepAndEqualityCompares)
{
    cf_lex_map_t a;
    cf_lex_get_or_add(cf_lex_get_or_add(a, "Sec").children_or_create(), "Key").values_or_create() = {"Value"};
    cf_lex_get_or_add(a, "Empty").values_or_create();
    cf_lex_get_or_add(a, "Nil");

    cf_lex_map_t b = a;
    EXPECT_TRUE(cf_lex_equal(a, b));
    (*b[0].node.children)[0].node.values->push_back("more");
    EXPECT_FALSE(cf_lex_equal(a, b));
    EXPECT_EQ(a[0].node.children->at(0).node.values->size(), 1u);

    b = a;
    b[0].name = "SEC";
    EXPECT_TRUE(cf_lex_equal(a, b));  // names in any case
    (*b[0].node.children)[0].node.values->at(0) = "VALUE";
    EXPECT_FALSE(cf_lex_equal(a, b));  // values exactly

    b = a;
    b[1].node.values.reset();  // an empty list is not nil
    EXPECT_FALSE(cf_lex_equal(a, b));
    b = a;
    b[2].node.children_or_create();  // nor is an empty map
    EXPECT_FALSE(cf_lex_equal(a, b));
    b = a;
    b.pop_back();
    EXPECT_FALSE(cf_lex_equal(a, b));
}

TEST(LexTree, FromProtoMergesEqualNames)
{
    const cf_lex_map_t map = cf_lex_from_proto(lexmap(R"(
        option { key: "Ports" value { item: "80" } }
        option { key: "PORTS" value { item: "443" item: "8080" } }
        option { key: "Nil" }
        option { key: "Sub" map { option { key: "a" value { item: "1" } } } }
        option { key: "sub" map { option { key: "b" value { } } } }
    )"));
    EXPECT_EQ(dump(map), (lines_t{"Info: Ports = \"80\"", "Info: Ports = \"443\"", "Info: Ports = \"8080\"",
                                  "Info: Nil = <nil>", "Info: Sub.b = <empty list>"}));

    cf_lex_map_t reused = map;
    cf_lex_merge_from_proto(reused, lexmap(R"(option { key: "x" map { } })"));
    EXPECT_EQ(dump(reused, "p: "), lines_t{"Info: p: x = <empty map>"});

    const cf_lex_node_t node = cf_lex_node_from_proto(lexmap(R"(option { key: "k" value { item: "v" } })").option(0));
    ASSERT_TRUE(node.values);
    EXPECT_FALSE(node.children);
    EXPECT_FALSE(cf_lex_node_from_proto(lexmap(R"(option { key: "k" })").option(0)).values);
}

TEST(LexTree, ProtoRoundTripKeepsNilEntries)
{
    const zv::LexMap message = lexmap(R"(
        option { key: "Nil" }
        option { key: "List" value { item: "a" item: "" } }
        option { key: "Empty" value { } }
        option { key: "Map" map { option { key: "Inner" } option { key: "Deep" map { } } } }
    )");
    const cf_lex_map_t map = cf_lex_from_proto(message);
    zv::LexMap back;
    cf_lex_to_proto(map, &back);
    EXPECT_EQ(back.SerializeAsString(), message.SerializeAsString());
    EXPECT_TRUE(cf_lex_equal(cf_lex_from_proto(back), map));

    // Appends: the message is not cleared.
    cf_lex_to_proto(map, &back);
    EXPECT_EQ(back.option_size(), 8);
}

TEST(LexTree, FromIni)
{
    const cf_ini_slices_t document = scan(
        "head = 0\n[a.b]\nk = 1\n[A]\nx = 'p', 'q'\n[a.B]\nK = 2\n# c\n[a..c]\nz =\n[a]\nb = list\n");
    const cf_lex_map_t tree = cf_ini_to_tree(document);
    EXPECT_EQ(dump(tree), (lines_t{
                              "Info: a.b = \"list\"",
                              "Info: a.b.k = \"1\"",
                              "Info: a.b.k = \"2\"",
                              "Info: a.x = \"p\"",
                              "Info: a.x = \"q\"",
                              "Info: a..c.z = \"\"",
                          }) );
    // The node of a.b holds both a list and a map; it survives LexMap.
    zv::LexMap message;
    cf_lex_to_proto(tree, &message);
    EXPECT_TRUE(cf_lex_equal(cf_lex_from_proto(message), tree));
    EXPECT_TRUE(cf_ini_to_tree(scan("k = 1\n")).empty());
}

TEST(LexTree, LogLines)
{
    EXPECT_EQ(dump({}, "Config: "), lines_t{"Info: Config: <empty map>"});
    cf_lex_map_t map;
    cf_lex_get_or_add(map, "v").values_or_create() = {"a b", ""};
    cf_lex_get_or_add(map, "l").values_or_create();
    cf_lex_get_or_add(map, "m").children_or_create();
    cf_lex_get_or_add(map, "n");
    EXPECT_EQ(dump(map, "C."), (lines_t{"Info: C.v = \"a b\"", "Info: C.v = \"\"", "Info: C.l = <empty list>",
                                        "Info: C.m = <empty map>", "Info: C.n = <nil>"}));

    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    cf_lex_log(cf_log_t::Debug - 1, "", map);  // below every threshold
    const int threshold = cf_log_level.exchange(cf_log_t::Warning);
    cf_lex_log(cf_log_t::Info, "", map);
    cf_lex_log_entry(cf_log_t::Info, "x", map[0]);
    cf_lex_log(cf_log_t::Warning, "", {});
    cf_log_level = threshold;
    EXPECT_EQ(sink->lines, lines_t{"Warning: <empty map>"});
}

// A known password never reaches a dump, at whatever depth it sits.
TEST(LexTree, DumpsMaskSecrets)
{
    const std::string secret = "S3cr-et:pw";
    const cf_lex_map_t map = cf_lex_from_proto(lexmap(R"(
        option { key: "Password" value { item: "S3cr-et:pw" } }
        option { key: "Agent" map {
            option { key: "proxy_password" value { item: "S3cr-et:pw" } }
            option { key: "Proxy" value { item: "http://user:S3cr-et:pw@gw1:3128" } }
            option { key: "Servers" value { item: "a:S3cr-et:pw@h:1, b:S3cr-et:pw@h:2" } }
            option { key: "Keys" map { option { key: "SecretKey" value { item: "S3cr-et:pw" } } } }
            option { key: "Credentials" map { option { key: "Station" map {
                option { key: "Value" value { item: "S3cr-et:pw" } } } } } }
            option { key: "Token" value { item: "S3cr-et:pw" } }
            option { key: "LogLevel" value { item: "3" } }
        } }
    )"));
    const lines_t lines = dump(map, "Config: ");
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(lines, (lines_t{
                         "Info: Config: Password = \"***\"",
                         "Info: Config: Agent.proxy_password = \"***\"",
                         "Info: Config: Agent.Proxy = \"http://user:***@gw1:3128\"",
                         "Info: Config: Agent.Servers = \"a:***@h:1, b:***@h:2\"",
                         "Info: Config: Agent.Keys.SecretKey = \"***\"",
                         "Info: Config: Agent.Credentials.Station.Value = \"***\"",
                         "Info: Config: Agent.Token = \"***\"",
                         "Info: Config: Agent.LogLevel = \"3\"",
                     }));
    // An entry dumped on its own below a secret name is masked too.
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    const cf_lex_node_t* credentials = cf_lex_find(*map[1].node.children, "credentials");
    ASSERT_TRUE(credentials && credentials->children);
    cf_lex_log_entry(cf_log_t::Info, "Agent.Credentials.Station", credentials->children->at(0));
    EXPECT_EQ(sink->lines, lines_t{"Info: Agent.Credentials.Station.Value = \"***\""});
}

}  // namespace
