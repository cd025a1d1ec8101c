#include "frame/rules/rule_scanner.hpp"

#include "rule_test_support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

using tok = cf_rule_token_t;
using tokens_t = std::vector<std::pair<tok, std::string>>;

// The tokens of `text` up to the end token (not included), and the error
// text if the scanner failed.
struct scan_t {
    tokens_t tokens;
    bool ended = false;
    std::string error;
};

scan_t scan(const std::string& text)
{
    scan_t out;
    const raised_t r = raised_by([&] {
        cf_rule_scan(text.data(), text.data() + text.size(), [&](tok kind, const char* b, const char* e) {
            if (kind == tok::end) {
                EXPECT_EQ(b, nullptr);
                EXPECT_EQ(e, nullptr);
                out.ended = true;
                return;
            }
            ASSERT_TRUE(b >= text.data() && e <= text.data() + text.size() && b < e) << text;
            out.tokens.emplace_back(kind, std::string(b, e));
        });
    });
    if (r.raised) {
        EXPECT_EQ(r.code, invalid_value) << text;
        out.error = r.what;
    }
    return out;
}

std::string show(const tokens_t& tokens)
{
    std::string out;
    for (const auto& [kind, text] : tokens)
        out += std::to_string(static_cast<int>(kind)) + "[" + text + "] ";
    return out;
}

// The keyword table with its token values.
const std::pair<const char*, int> keyword_values[] = {
    {"protocol", 2}, {"sni_host", 3}, {"sni_category", 4}, {"url_host", 5}, {"url_category", 6},
    {"threat_category", 7}, {"user", 8}, {"src_ip", 9}, {"total_spam_score", 10}, {"proc", 11},
    {"direction", 12}, {"divert", 13}, {"content_type", 14}, {"smtp_mail_from", 15}, {"smtp_rcpt_to", 16},
    {"header", 17}, {"body", 18}, {"url", 19}, {"http", 20}, {"smtp", 21}, {"pop3", 22}, {"imap", 23},
    {"ftp", 98}, {"body_part_header", 85}, {"attachment_name", 86}, {"dst_address", 87}, {"not", 55},
    {"match", 56}, {"all", 57}, {"in", 58}, {"gt", 59}, {"lt", 60}, {"dnsxl", 91}, {"mask", 92}, {"file", 93},
    {"request", 45}, {"response", 46}, {"input", 47}, {"output", 48}, {"forward", 97}, {"reject", 61},
    {"discard", 62}, {"temp_fail", 64}, {"repack", 65}, {"pass", 66}, {"block", 67}, {"as", 68}, {"_match", 69},
    {"black_list", 70}, {"set", 71}, {"unwrap_ssl", 72}, {"true", 73}, {"false", 74},
    {"http_templates_dir", 75}, {"mail_templates_dir", 76}, {"add_header", 81}, {"change_header", 82},
    {"_value", 83}, {"ask", 88}, {"infection_source", 24}, {"not_recommended", 25}, {"adult_content", 26},
    {"violence", 27}, {"weapons", 28}, {"gambling", 29}, {"drugs", 30}, {"obscene_language", 31}, {"chats", 32},
    {"terrorism", 33}, {"free_email", 34}, {"social_networks", 35}, {"copyright_notice", 36},
    {"owners_notice", 36}, {"online_games", 94}, {"anonymizers", 95}, {"cryptocurrency_mining_pools", 96},
    {"jobs", 99}, {"known_virus", 37}, {"virus_modification", 38}, {"unknown_virus", 39}, {"adware", 40},
    {"dialer", 41}, {"joke", 42}, {"riskware", 43}, {"hacktool", 44},
};

TEST(RuleScanner, KeywordsInAnyCaseAndWithoutUnderscores)
{
    for (const auto& [word, value] : keyword_values) {
        std::string upper, bare, doubled;
        for (const char* c = word; *c; ++c) {
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
            if (*c != '_')
                bare += *c;
            doubled += *c == '_' ? "__" : std::string(1, *c);
        }
        for (const std::string& spelling : {std::string(word), upper}) {
            const scan_t s = scan(spelling);
            ASSERT_EQ(s.tokens.size(), 1u) << spelling;
            EXPECT_EQ(static_cast<int>(s.tokens[0].first), value) << spelling;
        }
        if (bare != word) {
            // "_match" without its underscore is the keyword "match" itself.
            const int expected = bare == "match" ? 56 : value;
            EXPECT_EQ(show(scan(bare).tokens), show({{static_cast<tok>(expected), bare}})) << bare;
            EXPECT_EQ(show(scan(doubled).tokens), show({{tok::identifier, doubled}})) << doubled;
        }
    }
}

TEST(RuleScanner, TokenStreams)
{
    const struct {
        const char* text;
        tokens_t tokens;
    } cases[] = {
        {"", {}},
        {" \t\r\n  ", {{tok::blank, " \t\r\n  "}}},
        {"Url_Host URLHOST url_host", {{tok::url_host, "Url_Host"}, {tok::blank, " "}, {tok::url_host, "URLHOST"},
                                       {tok::blank, " "}, {tok::url_host, "url_host"}}},
        {"url__host urlhostx pop34 in.x a.b@c x _", {{tok::identifier, "url__host"}, {tok::blank, " "},
                                                   {tok::identifier, "urlhostx"}, {tok::blank, " "},
                                                   {tok::identifier, "pop34"}, {tok::blank, " "},
                                                   {tok::identifier, "in.x"}, {tok::blank, " "},
                                                   {tok::identifier, "a.b@c"}, {tok::blank, " "},
                                                   {tok::identifier, "x"}, {tok::blank, " "},
                                                   {tok::identifier, "_"}}},
        {"in(", {{tok::in, "in"}, {tok::open_paren, "("}}},
        {",:;=()+{}", {{tok::comma, ","}, {tok::colon, ":"}, {tok::semicolon, ";"}, {tok::equals, "="},
                       {tok::open_paren, "("}, {tok::close_paren, ")"}, {tok::plus, "+"}, {tok::open_brace, "{"},
                       {tok::close_brace, "}"}}},
        // numbers: 0 or 1 with at most two decimals, 1 only with zeros
        {"0 0. 0.5 0.75 1 1.0 1.00", {{tok::number, "0"}, {tok::blank, " "}, {tok::number, "0."},
                                      {tok::blank, " "}, {tok::number, "0.5"}, {tok::blank, " "},
                                      {tok::number, "0.75"}, {tok::blank, " "}, {tok::number, "1"},
                                      {tok::blank, " "}, {tok::number, "1.0"}, {tok::blank, " "},
                                      {tok::number, "1.00"}}},
        {"0.100", {{tok::number, "0.10"}, {tok::number, "0"}}},
        {"gt1", {{tok::identifier, "gt1"}}},
        // quoted strings: the own quote doubled, the other free, bytes above 127
        {"'it''s' \"a\"\"b\" \"x'y\" '\xC3\xA9'", {{tok::quoted, "'it''s'"}, {tok::blank, " "},
                                                  {tok::quoted, "\"a\"\"b\""}, {tok::blank, " "},
                                                  {tok::quoted, "\"x'y\""}, {tok::blank, " "},
                                                  {tok::quoted, "'\xC3\xA9'"}}},
        {"\"\"\"\" ''", {{tok::quoted, "\"\"\"\""}, {tok::blank, " "}, {tok::quoted, "''"}}},
        // addresses
        {"1:2:3:4:5:6:7:8", {{tok::address, "1:2:3:4:5:6:7:8"}}},
        {"::", {{tok::address, "::"}}},
        {":::", {{tok::address, "::"}, {tok::colon, ":"}}},
        {"::ffff:1.2.3.4", {{tok::address, "::ffff:1.2.3.4"}}},
        {"fe80::1/64", {{tok::address, "fe80::1/64"}}},
        {"10.0.0.0/8", {{tok::address, "10.0.0.0/8"}}},
        {"256.1.1.1 12345::1", {{tok::address, "256.1.1.1"}, {tok::blank, " "}, {tok::address, "12345::1"}}},
        {"1:2:3:4:5:6:7:1.2.3.4 1:2:3:4:5:6:1.2.3.4", {{tok::address, "1:2:3:4:5:6:7:1.2.3.4"},
                                                      {tok::blank, " "},
                                                      {tok::address, "1:2:3:4:5:6:1.2.3.4"}}},
        {"1::2:3:4:5:6:7:8 1:2:3:4:5:6:7::", {{tok::address, "1::2:3:4:5:6:7:8"}, {tok::blank, " "},
                                              {tok::address, "1:2:3:4:5:6:7::"}}},
        {"ABCD::Ef:0 dead:beef::", {{tok::address, "ABCD::Ef:0"}, {tok::blank, " "},
                                    {tok::address, "dead:beef::"}}},
        {"1::2::3", {{tok::address, "1::2"}, {tok::address, "::3"}}},
        // at most eight runs around "::", at most seven before a closing IPv4 address
        {"1::2:3:4:5:6:7:1.2.3.4 1:2:3:4:5:6:7::1.2.3.4", {{tok::address, "1::2:3:4:5:6:7:1.2.3.4"},
                                                          {tok::blank, " "},
                                                          {tok::address, "1:2:3:4:5:6:7::1.2.3.4"}}},
        {"1::2:3:4:5:6:7:8:1.2.3.4", {{tok::address, "1::2:3:4:5:6:7:8"}, {tok::colon, ":"},
                                      {tok::address, "1.2.3.4"}}},
        // eight runs take no "::"; a run after eight is not part of the address
        {"1:2:3:4:5:6:7:8::", {{tok::address, "1:2:3:4:5:6:7:8"}, {tok::address, "::"}}},
        {"::1: x", {{tok::address, "::1"}, {tok::colon, ":"}, {tok::blank, " "}, {tok::identifier, "x"}}},
        {"cafe: face", {{tok::identifier, "cafe"}, {tok::colon, ":"}, {tok::blank, " "}, {tok::identifier, "face"}}},
        {"url_host in (\"a\"):PASS", {{tok::url_host, "url_host"}, {tok::blank, " "}, {tok::in, "in"},
                                     {tok::blank, " "}, {tok::open_paren, "("}, {tok::quoted, "\"a\""},
                                     {tok::close_paren, ")"}, {tok::colon, ":"}, {tok::pass, "PASS"}}},
    };
    for (const auto& c : cases) {
        const scan_t s = scan(c.text);
        EXPECT_TRUE(s.ended) << c.text << ": " << s.error;
        EXPECT_EQ(show(s.tokens), show(c.tokens)) << c.text;
    }
}

TEST(RuleScanner, InvalidTokens)
{
    const struct {
        const char* text;
        tokens_t before;
        const char* error;
    } cases[] = {
        {"#", {}, "invalid token: \"#\""},
        {"a -", {{tok::identifier, "a"}, {tok::blank, " "}}, "invalid token: \"-\""},
        {"$", {}, "invalid token: \"$\""},
        {"@a", {}, "invalid token: \"@\""},
        {"\xC3\xA9", {}, "invalid token: \"\xC3\""},
        {"2", {}, "invalid token: \"2\""},
        {"12", {{tok::number, "1"}}, "invalid token: \"2\""},
        {"5.5", {}, "invalid token: \"5\""},
        {"1.5", {{tok::number, "1."}}, "invalid token: \"5\""},
        {"1.2.3", {{tok::number, "1."}}, "invalid token: \"2\""},
        {"1:2:3:4:5:6:7:8:9", {{tok::address, "1:2:3:4:5:6:7:8"}, {tok::colon, ":"}}, "invalid token: \"9\""},
        {"1::2:3:4:5:6:7:8:9", {{tok::address, "1::2:3:4:5:6:7:8"}, {tok::colon, ":"}}, "invalid token: \"9\""},
        {"x \"ab\ncd\"", {{tok::identifier, "x"}, {tok::blank, " "}}, "invalid token: \"\"\""},
        {"'ab\rcd'", {}, "invalid token: \"'\""},
        {"\"abc", {}, "invalid token: \"\"\""},
        {"'it''s", {{tok::quoted, "'it'"}}, "invalid token: \"'\""},
        {"\"a\"\"b\n", {{tok::quoted, "\"a\""}}, "invalid token: \"\"\""},
        {"1.2.3.4/x", {{tok::address, "1.2.3.4"}}, "invalid token: \"/\""},
    };
    for (const auto& c : cases) {
        const scan_t s = scan(c.text);
        EXPECT_FALSE(s.ended) << c.text;
        EXPECT_EQ(s.error, std::string(c.error) + ": Invalid option value") << c.text;
        EXPECT_EQ(show(s.tokens), show(c.before)) << c.text;
    }
}

TEST(RuleScanner, CallbackExceptionPassesThrough)
{
    struct stop_t {};
    const std::string text = "PASS PASS";
    int calls = 0;
    EXPECT_THROW(cf_rule_scan(text.data(), text.data() + text.size(),
                              [&](tok, const char*, const char*) {
                                  if (++calls == 2)
                                      throw stop_t{};
                              }),
                 stop_t);
    EXPECT_EQ(calls, 2);
}

}  // namespace
