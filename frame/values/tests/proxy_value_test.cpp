#include "frame/values/proxy_value.hpp"

#include "value_test_support.hpp"

#include <boost/lexical_cast.hpp>

#include <random>

namespace {

zv::Proxy proxy(const std::string& text) { return parsed<zv::Proxy>({text}); }

TEST(ProxyValue, Parse)
{
    const struct {
        const char* text;
        const char* host;
        unsigned port;
        const char* user;  // null: no credentials
        const char* password;
        const char* printed;
    } cases[] = {
        {"gw1:3128", "gw1", 3128, nullptr, nullptr, "http://gw1:3128"},
        {"HTTP://10.0.0.1:8080", "10.0.0.1", 8080, nullptr, nullptr, "http://10.0.0.1:8080"},
        {"gw1.:3128", "gw1.", 3128, nullptr, nullptr, "http://gw1.:3128"},
        {"a-b.c9.D:1", "a-b.c9.D", 1, nullptr, nullptr, "http://a-b.c9.D:1"},
        {"http://u:p@gw1:65535", "gw1", 65535, "u", "p", "http://u:p@gw1:65535"},
        {"us%3aer%40x:pa%3Ass%25w@gw1:80", "gw1", 80, "us:er@x", "pa:ss%w", "http://us%3Aer%40x:pa%3Ass%w@gw1:80"},
        {"u:50%@h:1", "h", 1, "u", "50%", "http://u:50%@h:1"},
        {"u:a%2540b@h:1", "h", 1, "u", "a%40b", "http://u:a%2540b@h:1"},
        {"u:%zz/ x@h:1", "h", 1, "u", "%zz/ x", "http://u:%zz/ x@h:1"},
        // "http" read as a user name, "//x" as its password.
        {"http://x@h:1", "h", 1, "http", "//x", "http://http://x@h:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const zv::Proxy value = proxy(c.text);
        EXPECT_EQ(value.type(), zv::Proxy::PROXY_TYPE_HTTP);
        EXPECT_EQ(value.host(), c.host);
        EXPECT_EQ(value.port(), c.port);
        EXPECT_EQ(value.has_user(), c.user != nullptr);
        EXPECT_EQ(value.has_password(), c.password != nullptr);
        if (c.user) {
            EXPECT_EQ(value.user(), c.user);
            EXPECT_EQ(value.password(), c.password);
        }
        const cf_lex_list_t printed = cf_lex_print(value);
        EXPECT_EQ(printed, cf_lex_list_t{c.printed});
        EXPECT_EQ(proxy(printed[0]).SerializeAsString(), value.SerializeAsString());
    }
}

TEST(ProxyValue, NoProxyAndFailures)
{
    zv::Proxy value;
    value.set_host("stale");
    cf_lex_cast(&value, {"gw1:80", ""});
    EXPECT_EQ(value.type(), zv::Proxy::PROXY_TYPE_NONE);
    EXPECT_FALSE(value.has_host());  // cleared first
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{""});

    for (const char* text : {"https://10.0.0.1:8080", "ftp://gw1:21", "gw1:0", "gw1", "gw1:80/", "-gw:1", "gw-:1",
                             "g_w:1", "[::1]:80", "gw1: 80", " gw1:80", "u:@h:1", ":p@h:1", "a..b:1", "gw1:+80",
                             "u:p:q@h:1"})
        EXPECT_TRUE(fails_invalid([&] { proxy(text); })) << text;
    EXPECT_THROW(proxy("gw1:70000"), boost::bad_lexical_cast);
    zv::Proxy out;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {}); }));
}

TEST(ProxyValue, PrintNeedsUserAndPassword)
{
    zv::Proxy value;
    value.set_type(zv::Proxy::PROXY_TYPE_HTTP);
    value.set_host("gw1");
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"http://gw1:0"});
    value.set_port(3128);
    value.set_user("u");
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"http://gw1:3128"});
    value.set_password("secret");
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"http://u:secret@gw1:3128"});
    EXPECT_EQ(cf_proxy_log_text(value), "http://u:***@gw1:3128");
    value.clear_user();
    EXPECT_EQ(cf_proxy_log_text(value), "http://gw1:3128");
}

TEST(ProxyValue, Userinfo)
{
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"a:b@c", "a%3Ab%40c"}, {"50%", "50%"},       {"a%40b", "a%2540b"}, {"%3a%3A%25", "%253a%253A%2525"},
        {"%", "%"},             {"%4", "%4"},         {"%%40", "%%2540"},   {"", ""},
        {"%2%3A", "%2%253A"},   {"%\x13" "a", "%\x13" "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cf_escape_userinfo(c.text), c.escaped) << c.text;
        EXPECT_EQ(cf_unescape_userinfo(c.escaped), c.text) << c.escaped;
    }
    EXPECT_EQ(cf_unescape_userinfo("%3a%3A%40%25%41"), "::@%%41");

    const char alphabet[] = ":@%3aA402 5x";
    std::mt19937 random(6114);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = random() % 10; n; --n)
            text += alphabet[random() % (sizeof alphabet - 1)];
        const std::string escaped = cf_escape_userinfo(text);
        ASSERT_EQ(cf_unescape_userinfo(escaped), text) << text;
        ASSERT_EQ(escaped.find_first_of(":@"), std::string::npos) << text;
    }
}

TEST(ProxyValue, MaskUrlPasswords)
{
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"http://u:pw@gw1:3128", "http://u:***@gw1:3128"},
        {"u:pw@gw1:3128", "u:***@gw1:3128"},
        {"http://u:p:w@h:1", "http://u:***@h:1"},
        {"a:x@h:1, b:y@h:2", "a:***@h:1, b:***@h:2"},
        {"http://gw1:3128", "http://gw1:3128"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cf_mask_url_passwords(c.text), c.masked) << c.text;
}

// The printed URL handed to curl as its proxy: the listener receives the
// same user name and password in Proxy-Authorization: Basic.
TEST(ProxyValue, EscapingAsCurlReadsIt)
{
    if (command_output("command -v curl").empty())
        GTEST_SKIP() << "curl is not installed";
    const struct {
        const char* user;
        const char* password;
    } cases[] = {
        {"us:er@x", "p@ss:w%rd"},
        {"a%40b", "%3a%25:@"},
        {"50%", "100%"},
    };
    for (const auto& c : cases) {
        FILE* listener = popen("exec /usr/bin/python3 " TEST_DATA_DIR "/proxy_listener.py", "r");
        ASSERT_NE(listener, nullptr);
        char line[512] = {};
        ASSERT_NE(fgets(line, sizeof line, listener), nullptr);
        zv::Proxy value;
        value.set_type(zv::Proxy::PROXY_TYPE_HTTP);
        value.set_host("127.0.0.1");
        value.set_port(static_cast<unsigned>(std::stoul(line)));
        value.set_user(c.user);
        value.set_password(c.password);
        const std::string url = cf_lex_print(value).at(0);
        const std::string status =
            command_output("env -u NO_PROXY -u no_proxy curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x '" +
                           url + "' http://target.invalid/");
        std::string received;
        if (fgets(line, sizeof line, listener))
            received = line;
        pclose(listener);
        EXPECT_EQ(status, "200") << url;
        std::string expected;
        for (unsigned char ch : std::string(c.user) + ":" + c.password) {
            static const char digits[] = "0123456789abcdef";
            expected += digits[ch >> 4];
            expected += digits[ch & 15];
        }
        EXPECT_EQ(received, expected + "\n") << url;
    }
}

}  // namespace
