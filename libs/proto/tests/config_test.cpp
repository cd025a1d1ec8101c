// Configuration trees: the key-value forms, the JSON form (against jq), the
// reader's errors and the debug dump.
#include "proto/cfg/config.hpp"
#include "proto/cfg/config_limits.hpp"
#include "proto/text/errors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_capture.hpp"
#include "raised.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

using network::proto::cfg::appcontrol_args_t;
using network::proto::cfg::config_t;

namespace {

std::string written(const config_t& config, int format)
{
    std::string out;
    config.write(out, format);
    return out;
}

// Attribute name -> values joined by '|' for compact comparison.
std::string attributes(const config_t& config, const std::string& id)
{
    const auto* node = config.find(id);
    if (!node)
        return "<missing>";
    std::string out;
    for (const auto& [name, values] : node->attributes()) {
        out += name + "=";
        for (size_t i = 0; i < values.size(); ++i)
            out += (i ? "|" : "") + values[i];
        out += ";";
    }
    return out;
}

// The command's output, or "<exit N>" and the output when it failed.
std::string shell(const std::string& command)
{
    int status = 0;
    const std::string out = shell_output(command, &status);
    return status == 0 ? out : "<exit " + std::to_string(status) + ">" + out;
}

}  // namespace

TEST(ConfigTree, KeyValueForms)
{
    struct row_t {
        const char* text;
        int format;
        const char* attributes;  // of the one node
        const char* rewritten;   // written back in the same format
    };
    const row_t rows[] = {
        {"a 1 a 2 b %Z", 1, "a=1|2;b=;", "a 1 a 2 b %Z "},
        {"  b 2\r\n\ta 1  ", 1, "a=1;b=2;", "a 1 b 2 "},
        {"A x a y", 1, "A=x|y;", "A x A y "},
        {"k x,\"y%Sz\",,w", 0, "k=x|y z|w;", "k x,\"y%Sz\",w "},
        {"k a,b", 0, "k=a|b;", "k a,b "},
        {"k \"a,b\"", 0, "k=a,b;", "k \"a,b\" "},
        {"k %Z", 0, "k=;", "k %Z "},
        {"k \"unclosed%Sitem", 0, "k=unclosed item;", "k \"unclosed%Sitem\" "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        config_t config;
        config.parse(runtime::lstr_t(row.text), row.format);
        ASSERT_EQ(config.roots().size(), 1u);
        EXPECT_EQ(config.roots().front()->id(), "");
        EXPECT_EQ(attributes(config, ""), row.attributes);
        EXPECT_EQ(written(config, row.format), row.rewritten);
    }
}

TEST(ConfigTree, KeyValueWritingOfOldForms)
{
    config_t empty;
    EXPECT_EQ(written(empty, 0), "");
    EXPECT_EQ(written(empty, 1), "");
    EXPECT_EQ(written(empty, 7), "");

    config_t config;
    auto& node = config.node("n");
    node.attributes()["list"] = {"a,b", "plain", "two words", "\"quoted\""};
    node.attributes()["empty"] = {""};
    config.add_root(node);
    config.add_root(config.node("second"));
    node.children().push_back(&config.node("second"));
    log_capture capture("TextProtocol/Config:WARNING");
    EXPECT_EQ(written(config, 0), "empty %Z list \"a,b\",plain,\"two%Swords\",\"quoted\" ");
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Multiple config nodes cannot be used for old formats"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Configuration tree cannot be used for old formats"), texts.end());
}

TEST(ConfigTree, ReaderErrors)
{
    struct row_t {
        const char* text;
        int format;
        const char* error;
    };
    const row_t rows[] = {
        {"a 1 b", 1, "no value in key-value config"},
        {"a %", 1, "single % at end: \"%\""},
        {"{\"mstr\":[\"x\"],\"slav\":{}}", 2, "unable to found master node \"x\" in slaves"},
        {"{\"mstr\":[],\"mstr\":[],\"slav\":{}}", 2, "duplicate master section"},
        {"{\"mstr\":[],\"slav\":{},\"slav\":{}}", 2, "duplicate slave section"},
        {"{\"mstr\":[]}", 2, "assertion failed: master && slave"},
        {"{\"mstr\":[],\"slav\":{\"p\":{\"chld\":[\"Node\",\"NODE\"]}}}", 2,
         "duplicate children \"NODE\" found in \"p\""},
        {"{\"mstr\":[],\"slav\":{\"p\":{\"attr\":{\"a\":[\"1\"],\"A\":[\"2\"]}}}}", 2,
         "duplicate attribute \"A\" found in \"p\""},
        {"{\"mstr\":[],\"slav\":{\"p\":{\"chld\":[\"q\"]}}}", 2, "unable to found child node \"q\""},
        {"{\"mstr\":[],\"slav\":{\"p\":{\"attr\":{\"a\":{\"k\":\"v\"}}}}}", 2,
         "assertion failed: arrays only expected as attribute list"},
        {"{\"mstr\":{\"k\":\"p\"},\"slav\":{\"p\":{}}}", 2, "assertion failed: arrays only expected as master list"},
        {"x", 3, "unexpected config format #3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        config_t config;
        EXPECT_EQ(raised([&] { config.parse(runtime::lstr_t(row.text), row.format); }), row.error);
    }
    config_t config;
    EXPECT_ANY_THROW(config.parse(runtime::lstr_t("{\"mstr\":"), 2));
}

// Keys a JSON object repeats: a node given twice in "slav", or with several
// "attr" or "chld" members. Either the text is refused, or what the tree
// writes of it reads back to the same text.
TEST(ConfigTree, RepeatedKeysReadBackOrAreRefused)
{
    struct row_t {
        const char* text;
        const char* result;  // the text written of it, or the error
    };
    const row_t rows[] = {
        {R"({"mstr":["p"],"slav":{"p":{"chld":["a"],"chld":["b"]},"a":{},"b":{}}})",
         R"({"mstr":["p"],"slav":{"a":"","b":"","p":{"chld":["a","b"]}}})"},
        {R"({"mstr":["p"],"slav":{"p":{"chld":["a"],"chld":["a"]},"a":{}}})",
         "duplicate children \"a\" found in \"p\""},
        {R"({"mstr":[],"slav":{"p":{"chld":["a"],"chld":["A"]},"a":{}}})", "duplicate children \"A\" found in \"p\""},
        {R"({"mstr":[],"slav":{"p":{"attr":{"x":["1"]},"attr":{"y":["2"]}}}})",
         R"({"mstr":"","slav":{"p":{"attr":{"x":["1"],"y":["2"]}}}})"},
        {R"({"mstr":[],"slav":{"p":{"attr":{"x":["1"]},"attr":{"X":["2"]}}}})",
         "duplicate attribute \"X\" found in \"p\""},
        {R"({"mstr":["p"],"slav":{"p":{"chld":["a"]},"a":{},"P":{"chld":["b"],"attr":{"k":["v"]}},"b":{}}})",
         R"({"mstr":["p"],"slav":{"a":"","b":"","p":{"attr":{"k":["v"]},"chld":["a","b"]}}})"},
        {R"({"mstr":[],"slav":{"p":{"chld":["a"]},"a":{},"P":{"chld":["a"]}}})", "duplicate children \"a\" found in \"P\""},
        {R"({"mstr":[],"slav":{"p":{"attr":{"k":["1"]}},"p":{"attr":{"K":["2"]}}}})",
         "duplicate attribute \"K\" found in \"p\""},
        {R"({"mstr":["p","P"],"slav":{"p":{}}})", R"({"mstr":["p","p"],"slav":{"p":""}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        config_t config;
        const std::string error = raised([&] { config.parse(runtime::lstr_t(row.text), 2); });
        if (error != "<nothing raised>") {
            EXPECT_EQ(error, row.result);
            continue;
        }
        const std::string json = written(config, 2);
        EXPECT_EQ(json, row.result + std::string("\n"));
        config_t again;
        EXPECT_EQ(raised([&] { again.parse(runtime::lstr_t(json), 2); }), "<nothing raised>");
        EXPECT_EQ(written(again, 2), json);
    }
}

// Nesting is bounded before the recursive reader runs: 80,000 brackets must be
// a parse error, not a stack overflow. Brackets inside strings do not count.
TEST(ConfigTree, JsonNestingIsBounded)
{
    const auto nested = [](int depth, const std::string& inner) {
        // The root object is the first level, the ignored member's arrays the rest.
        return "{\"mstr\":[],\"slav\":{},\"deep\":" + std::string(depth - 1, '[') + inner +
               std::string(depth - 1, ']') + "}";
    };
    const std::string too_deep = "JSON nesting deeper than 64 levels";
    struct row_t {
        std::string text;
        const char* error;
    };
    const row_t rows[] = {
        {nested(64, ""), "<nothing raised>"},
        {nested(64, "\"[[[{{{\\\"[[\""), "<nothing raised>"},
        {nested(65, ""), too_deep.c_str()},
        {std::string(80000, '['), too_deep.c_str()},
        {"{\"mstr\":[],\"slav\":" + std::string(80000, '{'), too_deep.c_str()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 80));
        config_t config;
        EXPECT_EQ(raised([&] { config.parse(runtime::lstr_t(row.text), 2); }), row.error);
    }
}

// A text longer than any configuration, or with more keys and values than one
// has, is a parse error before the tree (or the JSON reader's own) is built;
// a long value within the bounds is taken.
TEST(ConfigTree, SizeAndItemsAreBounded)
{
    const size_t max = network::proto::cfg::max_config_text;
    const std::string too_long = "configuration of " + std::to_string(max + 1) + " bytes is longer than " +
                                 std::to_string(max) + " bytes";
    const std::string too_many = "configuration with more than 100000 keys and values";
    std::string pairs, json_values;
    for (int i = 0; i < 50001; ++i) {
        pairs += "k" + std::to_string(i) + " v ";
        json_values += std::string(i ? "," : "") + "\"v\"";
    }
    const std::string json_empty = "{\"mstr\":[],\"slav\":{}}";
    const std::string json_many = "{\"mstr\":[\"r\"],\"slav\":{\"r\":{\"attr\":{\"k\":[" + json_values + json_values + "]}}}}";
    // One attribute holding `n` copies of `value`: with the twelve tokens
    // around them, 99,988 values are the most a text may hold.
    const auto json_of = [](const char* value, int n) {
        std::string list;
        for (int i = 0; i < n; ++i)
            list += std::string(i ? "," : "") + value;
        return "{\"mstr\":[\"r\"],\"slav\":{\"r\":{\"attr\":{\"k\":[" + list + "]}}}}";
    };
    struct row_t {
        std::string text;
        int format;
        std::string error;
    };
    const row_t rows[] = {
        {"k " + std::string(max - 2, 'v'), 0, "<nothing raised>"},
        {"k " + std::string(max - 1, 'v'), 0, too_long},
        {json_empty + std::string(max + 1 - json_empty.size(), ' '), 2, too_long},
        {pairs, 0, too_many},
        {"k " + std::string(200000, ','), 0, "<nothing raised>"},  // empty items are skipped
        {"k " + json_values, 0, "<nothing raised>"},
        {"k " + json_values + "," + json_values, 0, too_many},
        {json_many, 2, too_many},
        // Every token counts, of any type.
        {json_of("1", 99988), 2, "<nothing raised>"},
        {json_of("1", 99989), 2, too_many},
        {json_of("\"v\"", 99989), 2, too_many},
        {json_of("-1.5e3", 100001), 2, too_many},
        {json_of("{}", 100001), 2, too_many},
        {json_of("[]", 100001), 2, too_many},
        {json_of("null", 100001), 2, too_many},
        {json_of("true, false", 50001), 2, too_many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 60));
        config_t config;
        EXPECT_EQ(raised([&] { config.parse(runtime::lstr_t(row.text), row.format); }), row.error);
    }
}

TEST(ConfigTree, JsonRoundTripThroughJq)
{
    const char* text = R"({"mstr":["Root","b.c"],"extra":1,"slav":{"root":{"attr":{"x":["1","2"],"E":[""]},)"
                       R"("chld":["B.C","leaf"],"other":[]},"b.c":{"attr":{"k":["v w"]}},"leaf":{}}})";
    config_t config;
    config.parse(runtime::lstr_t(text), 2);
    ASSERT_EQ(config.roots().size(), 2u);
    EXPECT_EQ(config.roots().front()->id(), "root");
    EXPECT_EQ(attributes(config, "ROOT"), "E=;x=1|2;");
    EXPECT_EQ(attributes(config, "b.c"), "k=v w;");
    ASSERT_EQ(config.find("root")->children().size(), 2u);
    EXPECT_EQ(config.find("root")->children()[0]->id(), "b.c");

    const std::string json = written(config, 2);
    temp_dir_t dir;
    const std::string file = dir / "config.json";
    put_file(file, json);
    EXPECT_EQ(shell("jq -e '.mstr and .slav' " + file + " >/dev/null && echo ok"), "ok\n") << json;
    EXPECT_EQ(shell("jq -c '.slav[\"b.c\"].attr.k' " + file), "[\"v w\"]\n") << json;

    // What jq writes, compact or indented, reads back into the same graph.
    for (const char* flags : {"-c", "-S", ""}) {
        SCOPED_TRACE(flags);
        config_t again;
        again.parse(runtime::lstr_t(shell(std::string("jq ") + flags + " . " + file)), 2);
        EXPECT_EQ(written(again, 2), json);
    }
}

TEST(ConfigTree, DumpLinesWhenDebugging)
{
    network::proto::cfg::debug = true;
    config_t config;
    config.parse(runtime::lstr_t(R"({"mstr":["r"],"slav":{"r":{"attr":{"a":["1","",""],"b":[""],"c":["x"]},)"
                                 R"("chld":["s"]},"s":{}}})"),
                 2);
    config.node("r").attributes()["d"];
    config.node("s").attributes()["ProxyPassword"] = {"hunter2"};
    log_capture capture("TextProtocol/Config:DEBUG");
    config.dump("Title");
    network::proto::cfg::debug = false;
    config.dump("not logged");
    const std::vector<std::string> expected = {
        "Title",           "Nodes:",
        "  r",             "Links:",
        "  r: 4 attributes, 1 child",
        "    'a'.0 -> '1'", "    'a'.1 -> empty value",
        "    'a'.2 -> empty value",
        "    'b' -> empty value",
        "    'c' -> 'x'",   "    'd' -> no values",
        "    s",           "  s: 1 attribute, 0 children",
        "    'ProxyPassword' -> '***'",
    };
    EXPECT_EQ(capture.texts(), expected);
    // Only the dump masks: the wire form keeps the credential.
    EXPECT_NE(written(config, 2).find("\"hunter2\""), std::string::npos);
}

TEST(ConfigTree, AppcontrolArguments)
{
    const auto args = appcontrol_args_t::from_params(runtime::lstr_t("0x10 010 5 a%Sb"));
    EXPECT_EQ(args.Flags, 16u);
    EXPECT_EQ(args.FileMasks, 8u);
    EXPECT_TRUE(args.UseHashes[0]);
    EXPECT_FALSE(args.UseHashes[1]);
    EXPECT_TRUE(args.UseHashes[2]);
    EXPECT_EQ(args.text, "a b");
    EXPECT_EQ(args.to_string(), "16 8 5 a%Sb");

    EXPECT_EQ(raised([] { appcontrol_args_t::from_params(runtime::lstr_t("1 2 3")); }),
              "command APPCONTROL:Arguments wants 4 parameters instead of 3 received");
    try {
        appcontrol_args_t::from_params(runtime::lstr_t("1 x 3 t"));
        ADD_FAILURE() << "accepted";
    } catch (const network::proto::exceptions_namespace::text_protocol_error::shell& e) {
        EXPECT_STREQ(e.what(), "invalid FileMasks in command APPCONTROL");
        ASSERT_TRUE(e.impl->reason);
        EXPECT_NE(std::string(e.impl->reason->what()).find("\"x\""), std::string::npos) << e.impl->reason->what();
    }
}
