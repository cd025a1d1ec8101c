// The decoders of server-command parameters and bodies: update offers,
// download pieces, forced-update modes, message maps and the clock decision.
#include "proto/a2s/server_command_decoders.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "proto/text/errors.hpp"
#include "raised.hpp"
#include "runtime/time/time_units.hpp"

using namespace network::proto::a2s;
using runtime::lstr_t;

TEST(ServerCommandDecoders, SnfUpdateBodies)
{
    const auto plain = parse_snf_update_body(lstr_t("100 2\n"));
    EXPECT_EQ(plain.number, 100u);
    EXPECT_EQ(plain.value, 2);
    EXPECT_TRUE(plain.files.empty());
    EXPECT_EQ(plain.description, "");

    const auto files = parse_snf_update_body(lstr_t("7 -1 3 b1 a1\n4  b2\na2"));
    ASSERT_EQ(files.files.size(), 2u);
    EXPECT_EQ(files.files[0].number, 3u);
    EXPECT_EQ(files.files[0].second, "b1");
    EXPECT_EQ(files.files[0].first, "a1");
    EXPECT_EQ(files.files[1].first, "a2");

    const auto section = parse_snf_update_body(lstr_t("5 1 9 s f:Products-XML:<p a=\"x:y\"/>:products-xml:tail"));
    EXPECT_EQ(section.number, 5u);
    ASSERT_EQ(section.files.size(), 1u);
    EXPECT_EQ(section.description, "<p a=\"x:y\"/>");

    EXPECT_EQ(raised([] { parse_snf_update_body(lstr_t("5 1:products-xml:<p/>:other:tail")); }),
              "invalid SNF_UPDATE command: malformed products-xml section");
    EXPECT_EQ(raised([] { parse_snf_update_body(lstr_t("5 1 9 s")); }),
              "invalid SNF_UPDATE command: malformed file list");
    EXPECT_THROW(parse_snf_update_body(lstr_t("")), boost::bad_lexical_cast);
    EXPECT_THROW(parse_snf_update_body(lstr_t("x 1")), boost::bad_lexical_cast);
}

TEST(ServerCommandDecoders, ForceUpdateModes)
{
    EXPECT_EQ(force_update_mode("F"), update_full);
    EXPECT_EQ(force_update_mode("A"), update_all);
    EXPECT_EQ(force_update_mode("f"), update_default);
    EXPECT_EQ(force_update_mode("x"), update_default);
}

TEST(ServerCommandDecoders, SrsUpdateForms)
{
    struct row_t {
        const char* params;
        unsigned major, minor;
        bool finish, acknowledge;
        uint32_t start, end, total;
        const char* error;
    };
    const row_t rows[] = {
        {"I", 3, 62, false, true, 0, 0, 0, nullptr},
        {"e", 3, 62, true, false, 0, 0, 0, nullptr},
        {"L", 3, 1, true, true, 0, 0, 0, nullptr},
        {"X", 3, 62, false, false, 0, 0, 0, "SRS_UPDATE: unknown flag 'X'"},
        {"I J", 3, 62, false, false, 0, 0, 0, "command SRS_UPDATE wants 1 parameter instead of 2 received"},
        {"a 0:4096 #4096 b", 2, 20, false, false, 0, 4096, 4096, nullptr},
        {"a 4096:0 #4096 b", 2, 20, false, false, 0, 0, 0, "SRS_UPDATE: invalid range '4096:0' of '#4096'"},
        {"a 0:5000 #4096 b", 2, 20, false, false, 0, 0, 0, "SRS_UPDATE: invalid range '0:5000' of '#4096'"},
        // An empty update (servers 2.18-3.0): one empty piece that ends it.
        {"a 0:0 #0 b", 3, 0, false, false, 0, 0, 0, nullptr},
        {"a b", 2, 8, false, false, 0, 0, 0, nullptr},
        {"a", 2, 8, false, false, 0, 0, 0, "command SRS_UPDATE wants 2 parameters instead of 1 received"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params);
        srs_update_t got;
        const std::string error = raised([&] { got = parse_srs_update(lstr_t(row.params), row.major, row.minor); });
        if (row.error) {
            EXPECT_EQ(error, row.error);
            continue;
        }
        EXPECT_EQ(error, "<nothing raised>");
        EXPECT_EQ(got.finish, row.finish);
        EXPECT_EQ(got.acknowledge, row.acknowledge);
        EXPECT_EQ(got.start, row.start);
        EXPECT_EQ(got.end, row.end);
        EXPECT_EQ(got.total, row.total);
    }
}

TEST(ServerCommandDecoders, MessageBody)
{
    const auto map = parse_message_body(lstr_t("a=1\r\na=2\nb\n\nc=x=y\r\n"));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"c", "x=y"}}));
    EXPECT_TRUE(parse_message_body(lstr_t("")).empty());
}

TEST(ServerCommandDecoders, TimeDecision)
{
    constexpr int64_t ms = runtime::time::ticks_per_second / 1000;
    const int64_t server = 63000000000LL * runtime::time::ticks_per_second;
    struct row_t {
        int64_t offset, half_rtt;
        bool apply;
        const char* reason;
    };
    const row_t rows[] = {
        {2000 * ms, 1 * ms, true, nullptr},
        {-2000 * ms, 1 * ms, true, nullptr},
        {500 * ms, 1 * ms, false, "Timesync. Offset is too small, keep time as is"},
        {5 * ms, 10 * ms, false, "Timesync. Offset is less than half of RTT, keep time as is"},
        {2000 * ms, 3000 * ms, false, "Timesync. Offset is less than half of RTT, keep time as is"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        const auto d = decide_time_sync(server + row.offset, server, row.half_rtt);
        EXPECT_EQ(d.offset, row.offset);
        EXPECT_EQ(d.apply, row.apply);
        EXPECT_STREQ(d.reason, row.reason);
    }
    // Any time the server sends: the offset saturates.
    const int64_t now = server;
    EXPECT_EQ(decide_time_sync(now, INT64_MIN, 0).offset, INT64_MAX);
    EXPECT_EQ(decide_time_sync(-now, INT64_MAX, 0).offset, INT64_MIN);
    EXPECT_TRUE(decide_time_sync(-now, INT64_MAX, 0).apply);
    EXPECT_EQ(saturated_add(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(saturated_add(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(saturated_sub(INT64_MIN, 1), INT64_MIN);
    EXPECT_EQ(saturated_sub(5, 7), -2);
}

TEST(ServerCommandDecoders, PeruserConfigLists)
{
    auto text = [](const std::vector<std::string>& params) {
        std::string out;
        for (const auto& g : parse_peruser_config_list(params)) {
            out += std::to_string(g.component) + ":";
            for (const auto& name : g.names)
                out += name + ",";
            out += " ";
        }
        return out;
    };
    EXPECT_EQ(text({"5", "alice", "bob", "7", "carol"}), "5:alice,bob, 7:carol, ");
    EXPECT_EQ(text({"05", "+7", "-1"}), "5:+7,-1, ") << "only plain digits start a group";
    EXPECT_EQ(text({"4", "7", "carol"}), "4: 7:carol, ") << "only the last group must name someone";
    EXPECT_EQ(text({}), "");
    EXPECT_EQ(text({"", "x"}), "");
    EXPECT_EQ(raised([&] { text({"5"}); }),
              "invalid \"PERUSERCFGLIST\" command because of invalid parameters number (found #1)");
    EXPECT_EQ(raised([&] { text({"alice", "5"}); }),
              "invalid \"PERUSERCFGLIST\" command because of list must start with component number");
    EXPECT_EQ(raised([&] { text({"5", "alice", "7"}); }),
              "invalid \"PERUSERCFGLIST\" command because of last list is empty");
    EXPECT_THROW(text({"99999999999", "a"}), boost::bad_lexical_cast) << "a component beyond 32 bits";
}

TEST(ServerCommandDecoders, SecretsAreMaskedInLoggedTexts)
{
    struct row_t {
        const char* text;
        const char* masked;
    };
    const row_t rows[] = {
        {"user=bob password=hunter2 x=1", "user=bob password=*** x=1"},
        {"ProxyPassword = 'hunter 2';", "ProxyPassword = '***';"},
        {R"({"login":"bob","passwd": "hunter2"})", R"({"login":"bob","passwd": "***"})"},
        {R"(<cfg user="bob" Pwd="hunter2"/>)", R"(<cfg user="bob" Pwd="***"/>)"},
        {"<a><SECRET>hunter2</SECRET><b>1</b></a>", "<a><SECRET>***</SECRET><b>1</b></a>"},
        {"api_token:hunter2,next", "api_token:***,next"},
        {"get http://bob:hunter2@host:8080/x now", "get http://bob:***@host:8080/x now"},
        {"http://host:8080/a@b", "http://host:8080/a@b"},
        {"the password is long", "the password is long"},
        {"password=", "password=***"},
        {"password", "password"},
        {"7 1 3 s f\n", "7 1 3 s f\n"},
        // An unclosed quote does not hide the next pair from the masking.
        {"a passwd='x b password='hunter2'", "a passwd='***password='***'"},
        {"password=pwd=hunter2", "password=***pwd=***"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(mask_secrets(lstr_t(row.text)), row.masked) << row.text;
}

TEST(ServerCommandDecoders, ConfigurationTextsAreWrittenWithCredentialsMasked)
{
    network::proto::cfg::config_t plain;
    plain.parse(lstr_t("user bob ProxyPassword hunter2"), 1);
    EXPECT_EQ(masked_config_text(plain, 1), "ProxyPassword *** user bob ");

    network::proto::cfg::config_t tree;
    tree.parse(lstr_t(R"({"mstr":["r"],"slav":{"r":{"attr":{"secret":["a","b"],"k":["v"]},"chld":["c"]},)"
                      R"("c":{"attr":{"passwd":["x"]}}}})"),
               2);
    const std::string text = masked_config_text(tree, 2);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    network::proto::cfg::config_t again;
    again.parse(lstr_t(text), 2);
    ASSERT_NE(again.find("r"), nullptr);
    EXPECT_EQ(again.find("r")->attributes().at("secret"), (std::vector<std::string>{"***", "***"}));
    EXPECT_EQ(again.find("r")->attributes().at("k"), std::vector<std::string>{"v"});
    ASSERT_EQ(again.find("r")->children().size(), 1u);
    EXPECT_EQ(again.find("r")->children()[0]->attributes().at("passwd"), std::vector<std::string>{"***"});
    EXPECT_EQ(again.roots().size(), 1u);
    std::string original;
    tree.write(original, 2);
    EXPECT_NE(original.find("\"a\""), std::string::npos) << "the tree itself is untouched";
}
