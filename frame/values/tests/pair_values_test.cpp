#include "frame/values/pair_values.hpp"

#include "value_test_support.hpp"

#include <boost/lexical_cast.hpp>

#include <random>

namespace {

zv::StringPair pair_of(const std::string& text) { return parsed<zv::StringPair>({text}); }
zv::ConnectionMatch match_of(const std::string& text) { return parsed<zv::ConnectionMatch>({text}); }

TEST(StringPairValue, PrintAndParseBack)
{
    zv::StringPair value;
    value.set_first("a,b");
    value.set_second("x}y");
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"{\"a,b\", \"x}y\"}"});
    const zv::StringPair back = pair_of(cf_lex_print(value)[0]);
    EXPECT_EQ(back.first(), "a,b");
    EXPECT_EQ(back.second(), "x}y");
}

TEST(StringPairValue, Parse)
{
    const struct {
        const char* text;
        const char* first;
        const char* second;
    } cases[] = {
        {" { 'it''s' , \"x\" } ", "it's", "x"},
        {"{\"\",''}", "", ""},
        {"{\"say \"\"hi\"\"\", 'a\"b'}", "say \"hi\"", "a\"b"},
        {"\t{\"{\",\"}\"}\n", "{", "}"},
        {"{\"a'b\", \"c,d\"}", "a'b", "c,d"},
    };
    for (const auto& c : cases) {
        const zv::StringPair value = pair_of(c.text);
        EXPECT_EQ(value.first(), c.first) << c.text;
        EXPECT_EQ(value.second(), c.second) << c.text;
    }
    zv::StringPair value;
    cf_lex_cast(&value, {"{'x', 'y'}", "{'a', 'b'}"});
    EXPECT_EQ(value.first(), "a");
}

TEST(StringPairValue, Refused)
{
    zv::StringPair out;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {}); }));
    for (const char* text : {"{\"a\"}", "{a, \"b\"}", "{\"a\nb\", \"c\"}", "{\"a\rb\", \"c\"}", "", "{}",
                             "{\"a\", \"b\"} x", "{\"a\", \"b\", \"c\"}", "{\"a\"\", \"b\"}", "{'a', \"b'}",
                             "\"a\", \"b\""})
        EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {text}); })) << text;
}

TEST(ConnectionMatchValue, Parse)
{
    const zv::ConnectionMatch open = match_of("{*, *, *}");
    EXPECT_FALSE(open.has_exe_path());
    EXPECT_FALSE(open.has_address());
    EXPECT_FALSE(open.has_port());
    EXPECT_EQ(cf_lex_print(open), cf_lex_list_t{"{*, *, *}"});

    const zv::ConnectionMatch tight = match_of("{\"/usr/bin/curl\",*,8080}");
    EXPECT_EQ(tight.exe_path(), "/usr/bin/curl");
    EXPECT_FALSE(tight.has_address());
    EXPECT_EQ(tight.port(), 8080u);

    const zv::ConnectionMatch star = match_of("{\"*\", '10.0.0.1', 0}");
    EXPECT_EQ(star.exe_path(), "*");
    EXPECT_EQ(star.address(), "10.0.0.1");
    EXPECT_EQ(star.port(), 0u);
    EXPECT_EQ(cf_lex_print(star), cf_lex_list_t{"{\"*\", \"10.0.0.1\", 0}"});

    const zv::ConnectionMatch spaced = match_of("  {  'it''s' ,\t* , 65535 }  ");
    EXPECT_EQ(spaced.exe_path(), "it's");
    EXPECT_EQ(spaced.port(), 65535u);
}

TEST(ConnectionMatchValue, Refused)
{
    zv::ConnectionMatch out;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {}); }));
    for (const char* text : {"{*, *, -1}", "{*, *}", "{x, *, *}", "{*, *, 8080x}", "{*, *, +1}", "{**, *, *}",
                             "{*, *, \"80\"}", "{*, *, *} x", ""})
        EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {text}); })) << text;
    for (const char* text : {"{*, *, }", "{*, *, 65536}", "{*,*,99999999999999999999}"}) {
        zv::ConnectionMatch value;
        EXPECT_THROW(cf_lex_cast(&value, {text}), boost::bad_lexical_cast) << text;
    }
}

// Texts without CR or LF, heavy in quotes, braces and commas.
std::string generated_text(std::mt19937_64& random)
{
    static const char alphabet[] = "\"\"''{},* ab\t/.:";
    std::string text;
    for (int n = random() % 8; n; --n)
        text += alphabet[random() % (sizeof alphabet - 1)];
    return text;
}

TEST(PairValues, PrintedFormsParseBack)
{
    std::mt19937_64 random(6129);
    for (int i = 0; i < 3000; ++i) {
        zv::StringPair pair;
        pair.set_first(generated_text(random));
        pair.set_second(generated_text(random));
        const zv::StringPair pair_back = pair_of(cf_lex_print(pair)[0]);
        EXPECT_EQ(pair_back.first(), pair.first());
        EXPECT_EQ(pair_back.second(), pair.second());

        zv::ConnectionMatch match;
        if (random() % 2)
            match.set_exe_path(generated_text(random));
        if (random() % 2)
            match.set_address(generated_text(random));
        if (random() % 2)
            match.set_port(random() % 65536);
        const zv::ConnectionMatch match_back = match_of(cf_lex_print(match)[0]);
        EXPECT_EQ(match_back.SerializeAsString(), match.SerializeAsString()) << cf_lex_print(match)[0];
    }
}

}  // namespace
