#include "runtime/text/lstr.hpp"
#include "runtime/text/string_utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using runtime::lstr_t;

namespace {

// One cutting step: the operation, the text it runs on, the part it returns
// (null when it must return an empty view with a null pointer) and the view
// left behind.
struct cut_case {
    const char* name;
    std::function<lstr_t(lstr_t&)> op;
    const char* text;
    const char* returned;
    const char* left;
};

}  // namespace

TEST(Lstr, CuttingTable)
{
    const lstr_t ws(" ");
    const cut_case cases[] = {
        {"cut finds", [](lstr_t& v) { return v.cut(':'); }, "a:b:c", "a", "b:c"},
        {"cut missing", [](lstr_t& v) { return v.cut(':'); }, "abc", "abc", ""},
        {"cut strict missing", [](lstr_t& v) { return v.cut(':', true); }, "abc", nullptr, "abc"},
        {"cut empty view", [](lstr_t& v) { return v.cut(':'); }, "", nullptr, ""},
        {"cut leading", [](lstr_t& v) { return v.cut(':'); }, ":x", "", "x"},
        {"cut text", [](lstr_t& v) { return v.cut(lstr_t("::")); }, "a::b::c", "a", "b::c"},
        {"cut text strict missing", [](lstr_t& v) { return v.cut(lstr_t("::"), true); }, "a:b", nullptr, "a:b"},
        {"cut empty delimiter", [](lstr_t& v) { return v.cut(lstr_t(""), true); }, "ab", "ab", ""},
        {"icut", [](lstr_t& v) { return v.icut(lstr_t("xY")); }, "aXyb", "a", "b"},
        {"rcut", [](lstr_t& v) { return v.rcut('/'); }, "/usr/lib/x", "x", "/usr/lib"},
        {"rcut missing", [](lstr_t& v) { return v.rcut('/'); }, "abc", "abc", ""},
        {"rcut strict missing", [](lstr_t& v) { return v.rcut('/', true); }, "abc", nullptr, "abc"},
        {"rcut text", [](lstr_t& v) { return v.rcut(lstr_t("::")); }, "a::b::c", "c", "a::b"},
        {"rcut text overlapping", [](lstr_t& v) { return v.rcut(lstr_t("aa")); }, "xaaa", "", "xa"},
        {"ircut", [](lstr_t& v) { return v.ircut(lstr_t("B")); }, "abcbd", "d", "abc"},
        {"cut_front", [](lstr_t& v) { return v.cut_front(2); }, "abc", "ab", "c"},
        {"cut_front beyond", [](lstr_t& v) { return v.cut_front(9); }, "abc", "abc", ""},
        {"cut_back", [](lstr_t& v) { return v.cut_back(2); }, "abc", "bc", "a"},
        {"next_token", [&](lstr_t& v) { return v.next_token(ws); }, "a  b", "a", "b"},
        {"next_token strict last", [&](lstr_t& v) { return v.next_token(ws, true); }, "last", nullptr, "last"},
        {"next_token strict trailing", [&](lstr_t& v) { return v.next_token(ws, true); }, "last   ", nullptr, "last"},
        {"next_token loose last", [&](lstr_t& v) { return v.next_token(ws); }, "last", "last", ""},
        {"next_token leading", [&](lstr_t& v) { return v.next_token(ws); }, "  a", "", "a"},
        {"rnext_token", [&](lstr_t& v) { return v.rnext_token(ws); }, "a  b", "b", "a"},
        {"rnext_token strict", [&](lstr_t& v) { return v.rnext_token(ws, true); }, "   b", nullptr, "b"},
        {"next_line", [](lstr_t& v) { return v.next_line(); }, "one\r\n\r\ntwo", "one", "two"},
    };
    for (const cut_case& c : cases) {
        lstr_t v(c.text);
        const lstr_t got = c.op(v);
        if (c.returned) {
            EXPECT_EQ(got.view(), c.returned) << c.name;
        } else {
            EXPECT_EQ(got.len, 0u) << c.name;
            EXPECT_EQ(got.ptr, nullptr) << c.name;
        }
        EXPECT_EQ(v.view(), c.left) << c.name;
    }
}

TEST(Lstr, EmptiedViewsKeepTheirPosition)
{
    const char* text = "abc";
    lstr_t front(text);
    front.cut('/');
    EXPECT_EQ(front.ptr, text + 3);
    lstr_t back(text);
    back.rcut('/');
    EXPECT_EQ(back.ptr, text);
}

TEST(Lstr, Skipping)
{
    lstr_t v("xxabcxx");
    v.skip('x');
    v.rskip('x');
    EXPECT_EQ(v.view(), "abc");
    lstr_t w(" \t a b \r\n");
    EXPECT_EQ(w.trim().view(), "a b");
    // With a set, only its bytes go: the other white space stays.
    EXPECT_EQ(w.trim(" ").view(), "\t a b \r\n");
    EXPECT_EQ(lstr_t(" ,a, b,\t").trim(", \t").view(), "a, b");
    EXPECT_EQ(lstr_t(" \v ").trim().view(), "");
    w.skip_any(runtime::consts::lstr_WS);
    w.rskip_any(runtime::consts::lstr_WS);
    EXPECT_EQ(w.view(), "a b");
    lstr_t f("::a:b:c");
    f.skip_fields(2, ':');
    EXPECT_EQ(f.view(), "c");
}

TEST(Lstr, Splitting)
{
    std::vector<lstr_t> v;
    lstr_t("a,,b,").split(v, ',');
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].view(), "a");
    EXPECT_EQ(v[1].view(), "");
    EXPECT_EQ(v[2].view(), "b");

    std::list<std::string> leading;
    lstr_t(",,a").split(leading, ',');
    EXPECT_EQ(leading, (std::list<std::string>{"", "", "a"}));
    std::deque<std::string> skipped;
    lstr_t(",,a").split(skipped, ',', true);
    EXPECT_EQ(skipped, (std::deque<std::string>{"a"}));

    std::set<std::string> unique;
    lstr_t("b,a,b").split(unique, ',');
    EXPECT_EQ(unique, (std::set<std::string>{"a", "b"}));

    std::vector<lstr_t> words;
    lstr_t("  one \t two\n").split(words, lstr_t());
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].view(), "");
    EXPECT_EQ(words[1].view(), "one");
    EXPECT_EQ(words[2].view(), "two");
    std::set<lstr_t> sorted;
    lstr_t("b a b").split(sorted, lstr_t(" "), true);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted.begin()->view(), "a");

    EXPECT_EQ(lstr_t("  one two ").count_tokens(), 3u);
    EXPECT_EQ(lstr_t("  one two ").count_tokens(lstr_t(" "), true), 2u);
}

TEST(Lstr, SearchingAndComparing)
{
    const lstr_t v("Hello World");
    EXPECT_TRUE(v.contains('W'));
    EXPECT_FALSE(lstr_t().contains('W'));
    EXPECT_TRUE(v.contains(lstr_t("lo W")));
    EXPECT_FALSE(v.contains(lstr_t("low")));
    EXPECT_TRUE(v.icontains(lstr_t("LO w")));
    EXPECT_TRUE(v.contains(lstr_t()));
    EXPECT_TRUE(v.contains_any(lstr_t("xyz!d")));
    EXPECT_FALSE(v.contains_any(lstr_t("xyz")));
    EXPECT_EQ(v.find('o'), 4u);
    EXPECT_EQ(v.rfind('o'), 7u);
    EXPECT_EQ(v.find(lstr_t("World")), 6u);
    EXPECT_EQ(v.ifind(lstr_t("wORLD")), 6u);
    EXPECT_EQ(v.find(lstr_t()), lstr_t::npos);
    EXPECT_EQ(v.find('z'), lstr_t::npos);

    EXPECT_TRUE(lstr_t("abc") == lstr_t("abc"));
    EXPECT_TRUE(lstr_t("abc") != lstr_t("abd"));
    EXPECT_TRUE(lstr_t("abc").iequals(lstr_t("ABC")));
    EXPECT_TRUE(lstr_t("abc").iless(lstr_t("ABD")));
    EXPECT_TRUE(lstr_t("ab").iless(lstr_t("AB1")));
    EXPECT_FALSE(lstr_t("AB1").iless(lstr_t("ab")));
    EXPECT_TRUE(lstr_t("ab") < lstr_t("abc"));
    EXPECT_TRUE(lstr_t("a") < lstr_t("\xe9"));  // unsigned bytes
    EXPECT_EQ(lstr_t("B").compare(lstr_t("a")), -1);
    EXPECT_EQ(lstr_t("B").icompare(lstr_t("a")), 1);

    EXPECT_TRUE(v.starts_with(lstr_t("Hell")));
    EXPECT_TRUE(v.istarts_with(lstr_t("hELL")));
    EXPECT_TRUE(v.ends_with(lstr_t("rld")));
    EXPECT_TRUE(v.iends_with(lstr_t("RLD")));
    EXPECT_FALSE(v.ends_with(lstr_t(v.ptr, 3)));  // the view's own first bytes are no suffix
    EXPECT_TRUE(v.ends_with(lstr_t(v.ptr + 8, 3)));
}

TEST(Lstr, IntegersAndHashes)
{
    struct {
        const char* text;
        bool signed_ok;
        bool unsigned_ok;
    } const cases[] = {
        {"+12", true, false}, {"-0", true, false}, {"123", true, true}, {"", false, false},
        {"+", false, false},  {"1-2", false, false}, {"12 ", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstr_t(c.text).is_integer(false), c.signed_ok) << c.text;
        EXPECT_EQ(lstr_t(c.text).is_integer(true), c.unsigned_ok) << c.text;
    }
    EXPECT_EQ(lstr_t("abc").hash32(), 96354u);
    EXPECT_EQ(lstr_t().hash32(), 0u);
    EXPECT_EQ(lstr_t("\xff").hash32(), 255u);
    EXPECT_EQ(lstr_t().hash64(), 1125899906842597ULL);
    EXPECT_EQ(lstr_t("a").hash64(), 1125899906842597ULL * 31 + 'a');
}

TEST(Lstr, CaseTablesAndComparisons)
{
    EXPECT_EQ(runtime::ascii_toupper('a'), 'A');
    EXPECT_EQ(runtime::ascii_tolower('Z'), 'z');
    EXPECT_EQ(runtime::ascii_toupper('\xe9'), '\xe9');
    EXPECT_EQ(runtime::ascii_tolower('@'), '@');
    EXPECT_EQ(lstr_t("aB\xe9").upper(), "AB\xe9");
    EXPECT_EQ(lstr_t("aB").lower(), "ab");
    EXPECT_EQ(runtime::stricmp("abc", "ABC"), 0);
    EXPECT_EQ(runtime::stricmp("ab", "ABC"), -1);
    EXPECT_EQ(runtime::stricmp("abd", "ABC"), 1);
    EXPECT_EQ(runtime::strnicmp("abX", "ABy", 2), 0);
    EXPECT_EQ(runtime::memicmp("a\0b", "A\0c", 3), -1);
}

TEST(StringUtils, WordsTrimAndErrnoGuard)
{
    EXPECT_STREQ(runtime::plural_s(true), "");
    EXPECT_STREQ(runtime::plural_s(false), "s");
    EXPECT_STREQ(runtime::plural_s(lstr_t("1")), "");
    EXPECT_STREQ(runtime::plural_s(lstr_t("01")), "s");
    EXPECT_STREQ(runtime::plural_was(false), "were");
    EXPECT_STREQ(runtime::plural_y(false), "ies");

    std::string s = "\t x y \v\r\n";
    runtime::trim(s);
    EXPECT_EQ(s, "x y");
    s = " \t\n";
    runtime::trim(s);
    EXPECT_EQ(s, "");
    EXPECT_EQ(runtime::trimmed(std::string("\f a\0b \r", 7)), std::string("a\0b", 3)) << "NUL is no space";
    s.assign(1000, 'x');
    runtime::free_string(s);
    EXPECT_TRUE(s.empty());
    EXPECT_LT(s.capacity(), 1000u);

    errno = ENOENT;
    {
        runtime::errno_guard_t guard;
        errno = EINVAL;
    }
    EXPECT_EQ(errno, ENOENT);
}
