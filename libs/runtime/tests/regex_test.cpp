#include "runtime/text/regex.hpp"

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>

#include "runtime/errors/exceptions.hpp"
#include "raised.hpp"

using rx_t = runtime::pcre::regex_t;
using namespace exceptions_namespace;

namespace {

// Compiles with JIT on or off for one test.
class jit_switch_t {
public:
    explicit jit_switch_t(bool on) : old_(runtime::pcre::jit_enabled) { runtime::pcre::jit_enabled = on; }
    ~jit_switch_t() { runtime::pcre::jit_enabled = old_; }

private:
    bool old_;
};
}  // namespace

TEST(Regex, CompileErrorsInBothForms)
{
    EXPECT_EQ(raised([] { rx_t("(", 0); }), "missing ) at end of regular expression (1 length)");
    EXPECT_EQ(raised([] { rx_t("ab[c", 0); }), "missing terminating ] for character class at end of regular expression (4 length)");
    EXPECT_EQ(raised([] { rx_t("a{2,1}bc", 0); }), "numbers out of order in {} quantifier at \"}bc\"");
    EXPECT_EQ(raised([] { rx_t("ab)cd", 0); }), "unmatched parentheses at \")cd\"");
}

TEST(Regex, ResetAndIndexErrors)
{
    rx_t re("(a)|(b)", 0);
    re.reset();
    EXPECT_EQ(raised([&] { re.match("a"); }), "unitialized expression");
    rx_t again("(a)|(b)", 0);
    runtime::pcre::groups_t groups;
    ASSERT_TRUE(again.match(groups, "a"));
    ASSERT_EQ(groups.size(), 2u);
    std::string out;
    EXPECT_EQ(raised([&] { again.substring(out, "a", groups, 2); }), "illegal substring index");
    groups.clear();
    ASSERT_TRUE(again.match(groups, "b"));
    ASSERT_EQ(groups.size(), 3u);
    again.substring(out, "b", groups, 1);
    EXPECT_EQ(out, "") << "a group that did not take part";
    again.substring(out, "b", groups, 2);
    EXPECT_EQ(out, "b");
    rx_t copy(again);
    EXPECT_TRUE(copy.match("xbx", -1, 1));
    EXPECT_FALSE(copy.match("xbx", 1));
}

TEST(Regex, FormatReplaceSplitAndNamed)
{
    rx_t pair("(\\w+)=(\\w+)", 0);
    std::string out;
    ASSERT_TRUE(pair.format(out, "joe=host", -1, "\\2:\\1\\\\", -1));
    EXPECT_EQ(out, "host:joe\\");
    ASSERT_TRUE(pair.format(out, "joe=host", -1, "[\\c]\\", -1));
    EXPECT_EQ(out, "[]") << "group 12 does not exist; a final backslash is dropped";
    EXPECT_FALSE(pair.format(out, "nothing", -1, "x", -1));
    EXPECT_EQ(out, "");

    rx_t plus("a+", 0);
    EXPECT_EQ(plus.replace_all("baaac", -1, "X", -1), "bXc");
    EXPECT_EQ(plus.replace_all("xyz", -1, "X", -1), "xyz");
    rx_t empty("x*", 0);
    EXPECT_EQ(empty.replace_all("ab", -1, "-", -1), "-a-b") << "empty matches advance";
    rx_t empty_utf8("x*", runtime::pcre::rx_utf8);
    EXPECT_EQ(empty_utf8.replace_all("\xC3\xA9" "a\xE2\x82\xAC", -1, "-", -1), "-\xC3\xA9" "-a-\xE2\x82\xAC")
        << "an empty match steps over a whole UTF-8 character";
    std::vector<std::string> pieces;
    empty_utf8.split(pieces, "\xC3\xA9\xE2\x82\xAC", false, 0);
    EXPECT_EQ(pieces, (std::vector<std::string>{"\xC3\xA9", "\xE2\x82\xAC"}));

    rx_t comma(",", 0);
    std::vector<std::string> fields;
    comma.split(fields, "a,b,,c", false, 0);
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "c"}));
    comma.split(fields, "a,b,,c", true, 0);
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "", "c"}));
    comma.split(fields, "a,b,,c", true, 2);
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b,,c"}));

    rx_t named("(?<user>\\w+)@(?<host>\\w+)", 0);
    runtime::pcre::groups_t groups;
    ASSERT_TRUE(named.match(groups, "me@box"));
    named.named_substring(out, "me@box", groups, "host");
    EXPECT_EQ(out, "box");
    named.named_substring(out, "me@box", groups, "none");
    EXPECT_EQ(out, "");
    std::vector<std::string> all;
    named.substrings(all, "me@box", groups);
    EXPECT_EQ(all, (std::vector<std::string>{"me@box", "me", "box"}));
    runtime::pcre::groups_t matches;
    EXPECT_TRUE(plus.match_all(matches, "aXaaXa"));
    EXPECT_EQ(matches, (runtime::pcre::groups_t{{0, 1}, {2, 4}, {5, 6}}));
}

TEST(Regex, ParseQr)
{
    struct row_t {
        const char* text;
        bool ok;
        const char* expression;
        int flags;
        const char* letters;
    } rows[] = {
        {"qr{ab+}ix", true, "ab+", 0x12, "ix"},
        {"qr{ab+", false, "", 0, ""},
        {"qr{a}q", false, "a", 0, ""},
        {"qr{a{2}}", false, "a{2", 0, ""},
        {"qr{}", true, "", 0, ""},
        {"qr{a}aiesxmu8", true, "a", 0xFF, "aiesxmu8"},
        {"rx{a}", false, "", 0, ""},
    };
    for (const auto& r : rows) {
        std::string expression, letters;
        int flags = 0;
        EXPECT_EQ(runtime::pcre::parse_qr(r.text, expression, flags, letters, true), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(expression, r.expression) << r.text;
            EXPECT_EQ(flags, r.flags) << r.text;
            EXPECT_EQ(letters, r.letters) << r.text;
        }
    }
}

TEST(Regex, OptionMapping)
{
    EXPECT_EQ(runtime::pcre::to_pcre_options(0xFF), 0xA3F);
    EXPECT_EQ(runtime::pcre::from_pcre_options(0xA3F), 0xFF);
    EXPECT_EQ(runtime::pcre::to_pcre_options(0x100), 0);
    EXPECT_EQ(runtime::pcre::compile_options(-1), 0x23FC7A7F);
    EXPECT_EQ(runtime::pcre::exec_options(-1), 0x1DF0A590);
    rx_t caseless("abc", runtime::pcre::rx_caseless);
    EXPECT_TRUE(caseless.match("xABCx"));
    rx_t anchored("abc", runtime::pcre::rx_anchored);
    EXPECT_FALSE(anchored.match("xabc"));
    EXPECT_TRUE(anchored.match("abcx"));
}

TEST(Regex, CheckExecTexts)
{
    EXPECT_NO_THROW(runtime::pcre::check_exec(-1, "s", 1, 0));
    EXPECT_EQ(raised([] { runtime::pcre::check_exec(-8, "subject", 7, 2); }),
              "match limit was reached (length=7 offset=2 'subject')");
    EXPECT_EQ(raised([] { runtime::pcre::check_exec(-33, nullptr, 0, 0); }),
              "the requested field is not set (length=0 offset=0 '<null pointer>')");
    EXPECT_EQ(raised([] { runtime::pcre::check_exec(-99, "s", 1, 0); }), "unknown error -99 (length=1 offset=0 's')");
}

class CatastrophicPattern : public ::testing::TestWithParam<bool> {};

TEST_P(CatastrophicPattern, StopsAtTheLimit)
{
    jit_switch_t jit(GetParam());
    rx_t re("(a+)+$", 0);
    EXPECT_EQ(re.jit(), GetParam());
    const std::string subject = std::string(40, 'a') + "b";
    const auto start = std::chrono::steady_clock::now();
    const std::string text = raised([&] { re.match(subject.c_str()); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text.rfind("match limit was reached (length=41 offset=0 '", 0), 0u) << text;
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    rx_t deep("(a|b)*c", 0);
    const std::string long_subject(200000, 'a');
    const std::string deep_text = raised([&] { deep.match(long_subject.c_str()); });
    EXPECT_NE(deep_text, "<nothing raised>") << "deep recursion ends with an error, not a crash";
}

INSTANTIATE_TEST_SUITE_P(JitOffAndOn, CatastrophicPattern, ::testing::Bool());

TEST(Regex, Version) { EXPECT_EQ(runtime::pcre::version().rfind(pcre_version(), 0), 0u); }

TEST(Regex, OneCompiledPatternMatchedFromSeveralThreads)
{
    jit_switch_t jit(true);
    const rx_t re("^(\\w+)@(\\w+)\\.example$", 0);
    std::vector<std::thread> threads;
    std::atomic<int> matched{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                runtime::pcre::groups_t groups;
                if (re.match(groups, "user@host.example") && groups.size() == 3)
                    ++matched;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(matched.load(), 2000);
}
