#include "agent/conf/config_reader.hpp"

#include "conf_test_support.hpp"
#include "raised.hpp"

namespace {

using namespace qe::conf;
using list_t = std::list<std::string>;

TEST(ConfigReader, Getters)
{
    const auto config = one_node_config({{"loglevel", {"Debug"}},
                                         {"Empty", {}},
                                         {"On", {"1"}},
                                         {"Off", {"0", "1"}},
                                         {"Yes", {"true"}},
                                         {"N", {"18446744073709551615"}},
                                         {"Plus", {"+7"}},
                                         {"Q", {"a%Sb", "%Z", "x%P"}},
                                         {"List", {" a ", "b"}}});
    const config_reader_t reader(config);
    EXPECT_FALSE(reader.empty());
    EXPECT_EQ(reader.values().size(), 9u);

    std::string text = "untouched";
    EXPECT_TRUE(reader.has("LogLevel"));
    EXPECT_TRUE(reader.get("LOGLEVEL", text));
    EXPECT_EQ(text, "Debug");
    text = "untouched";
    EXPECT_FALSE(reader.has("Empty"));  // present in values(), but without a value
    EXPECT_TRUE(reader.values().count("empty"));
    EXPECT_FALSE(reader.get("Empty", text));
    EXPECT_FALSE(reader.get("Missing", text));
    EXPECT_EQ(text, "untouched");

    const struct {
        const char* key;
        bool found, value;
    } bools[] = {{"On", true, true},
                 {"Off", true, false},
                 {"Yes", true, false},
                 {"Empty", false, true},
                 {"Missing", false, true}};
    for (const auto& b : bools) {
        bool value = true;
        EXPECT_EQ(reader.get(b.key, value), b.found) << b.key;
        EXPECT_EQ(value, b.value) << b.key;
    }

    unsigned long long number = 5;
    EXPECT_TRUE(reader.get("N", number));
    EXPECT_EQ(number, 18446744073709551615ull);
    EXPECT_TRUE(reader.get("Plus", number));
    EXPECT_EQ(number, 7u);
    EXPECT_FALSE(reader.get("Empty", number));
    EXPECT_EQ(number, 7u);

    list_t list{"old"};
    EXPECT_TRUE(reader.get("List", list));
    EXPECT_EQ(list, (list_t{" a ", "b"}));
    EXPECT_FALSE(reader.get("Empty", list));
    EXPECT_EQ(list, (list_t{" a ", "b"}));

    list_t dequoted{"one", "two"};
    EXPECT_TRUE(reader.get_dequoted("q", dequoted));
    EXPECT_EQ(dequoted, (list_t{"one", "two", "a b", "", "x%"}));
    EXPECT_FALSE(reader.get_dequoted("Empty", dequoted));
    EXPECT_EQ(dequoted.size(), 5u);
}

// Numbers are range-checked, never wrapped; a bad quoted value stops after
// the values before it.
TEST(ConfigReader, MalformedValuesThrow)
{
    for (const char* text : {"-1", "18446744073709551616", "", " 1", "1 ", "0x10", "1e3", "abc"}) {
        const auto config = one_node_config({{"N", {text}}});
        unsigned long long number = 3;
        EXPECT_NE(raised([&] { config_reader_t(config).get("N", number); }), "<nothing raised>") << text;
        EXPECT_EQ(number, 3u) << text;
    }
    const auto config = one_node_config({{"Q", {"ok", "bad%", "never"}}});
    const config_reader_t reader(config);
    list_t out;
    EXPECT_NE(raised([&] { reader.get_dequoted("Q", out); }), "<nothing raised>");
    EXPECT_EQ(out, list_t{"ok"});
    std::string text;
    EXPECT_TRUE(reader.get("Q", text));  // still usable
}

TEST(ConfigReader, TreeWithoutNode)
{
    const network::proto::cfg::config_t config;
    const config_reader_t reader(config);
    EXPECT_TRUE(reader.empty());
    EXPECT_FALSE(reader.has("id"));
    std::string text;
    bool flag;
    unsigned long long number;
    list_t list;
    EXPECT_FALSE(reader.get("id", text) || reader.get("id", flag) || reader.get("id", number) ||
                 reader.get("id", list) || reader.get_dequoted("id", list));
}

TEST(ComponentConfigs, OneTreePerComponent)
{
    component_configs_t set("station-7");
    set.set(39, "Key", {"first"});
    set.set(21, "B", {"x", "y"});
    set.set(39, "Key", {"second", "third"});
    set.set(21, "b", {"z"});  // keys compare without case
    const auto trees = set.to_config_map();
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees.begin()->first, 21u);

    const auto values_of = [](const network::proto::cfg::config_t& tree) {
        EXPECT_EQ(tree.roots().size(), 1u);
        EXPECT_EQ(tree.nodes().size(), 1u);
        const auto* node = tree.roots().front();
        EXPECT_EQ(node, tree.find("STATION-7"));
        EXPECT_EQ(node->id(), "station-7");
        return node->attributes();
    };
    using attributes_t = network::proto::cfg::node_t::attributes_t;
    EXPECT_EQ(values_of(trees.at(21)), (attributes_t{{"B", {"z"}}}));
    EXPECT_EQ(values_of(trees.at(39)), (attributes_t{{"Key", {"second", "third"}}}));

    std::string text;
    EXPECT_TRUE(config_reader_t(trees.at(39)).get("key", text));
    EXPECT_EQ(text, "second");
    EXPECT_TRUE(component_configs_t("n").to_config_map().empty());
}

}  // namespace
