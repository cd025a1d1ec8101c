#include "runtime/unicode/locale_choice.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/uloc.h>

#include "german_locale.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/text/format.hpp"

using namespace unicode::local;

// glibc keeps the search list it builds for each locale looked up under
// LOCPATH (allocated in __argz_add_sep) for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

// The combined global locale has no name; its monetary facet shows which
// named locale lies under it.
char monetary_point() { return std::use_facet<std::moneypunct<char>>(std::locale()).decimal_point(); }

const char* const variables[] = {"ZRVCSD_LC_LANGUAGE", "ZRVCSD_LC_CHARSET", "LC_ALL", "LC_CTYPE", "LC_COLLATE",
                                 "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LANG", "LANGUAGE"};

// Every test starts from the C locales, ICU in en_US and an empty locale
// environment whose LOCPATH holds the generated test locales.
class LocaleChoice : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = testing_support::make_test_locale("choice", "de_DE", "UTF-8", "de_DE.UTF-8");
        if (!root.empty())
            testing_support::make_test_locale("choice", "de_DE", "ISO-8859-1", "de_DE.ISO-8859-1");
        if (!root.empty())
            testing_support::make_test_locale("choice", "ru_RU", "KOI8-R", "ru_RU.KOI8-R");
    }

    void SetUp() override
    {
        if (root.empty())
            GTEST_SKIP() << "localedef cannot generate the test locales";
        for (const char* v : variables)
            ::unsetenv(v);
        ::setenv("LOCPATH", root.c_str(), 1);
        reset();
    }

    void TearDown() override
    {
        debug = false;
        for (const char* v : variables)
            ::unsetenv(v);
        ::unsetenv("LOCPATH");
        reset();
    }

    static void reset()
    {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
    }

    // Runs the whole choice with the trace on; returns the trace lines.
    std::vector<std::string> traced_setup(bool* result = nullptr)
    {
        debug = true;
        testing::internal::CaptureStderr();
        const bool r = setup_locale();
        const std::string text = testing::internal::GetCapturedStderr();
        debug = false;
        if (result)
            *result = r;
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The lines that begin with `prefix`, in order.
    static std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }

    static std::string root;
};
std::string LocaleChoice::root;

const char* const cxx_try = "C++ locale: try to set global locale to \"";

TEST_F(LocaleChoice, EnvironmentLocaleIsChosenAndNumbersKeepTheirPoint)
{
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_TRUE(setup_locale());
    EXPECT_EQ(std::string(uloc_getDefault()), "de_DE");
    EXPECT_EQ(charset(), "UTF-8");
    EXPECT_TRUE(collation_ok());
    // The environment's locale is in force for everything but numbers.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "de_DE.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");

    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%f", 1.5);
    EXPECT_STREQ(buffer, "1.500000");
    EXPECT_EQ(runtime::format("%.2f", 2.25), "2.25");
    std::ostringstream stream;
    stream << 1.5;
    EXPECT_EQ(stream.str(), "1.5");
    EXPECT_EQ(std::use_facet<std::numpunct<wchar_t>>(std::locale()).decimal_point(), L'.');

    const std::string described = describe_locale();
    EXPECT_EQ(described.rfind("de_DE.UTF-8/", 0), 0u) << described;
    EXPECT_NE(described.find("LC_CTYPE=de_DE.UTF-8"), std::string::npos) << described;
}

TEST_F(LocaleChoice, PreferredLanguageAndCharsetComeFirst)
{
    ::setenv("ZRVCSD_LC_LANGUAGE", "de_DE", 1);
    ::setenv("ZRVCSD_LC_CHARSET", "ISO-8859-1", 1);
    ::setenv("LC_ALL", "xx_XX.nowhere", 1);  // the environment's own locale cannot be built
    bool result = false;
    const auto lines = traced_setup(&result);
    EXPECT_TRUE(result);

    const auto cxx = starting(lines, cxx_try);
    ASSERT_GE(cxx.size(), 2u);
    EXPECT_EQ(cxx[0], std::string(cxx_try) + "\"");
    EXPECT_EQ(cxx[1], std::string(cxx_try) + "de_DE.ISO-8859-1\"");
    EXPECT_EQ(starting(lines, std::string(cxx_try) + "de_DE.ISO-8859-1\" \"de_DE.ISO-8859-1\" \"*\"").size(), 1u);
    EXPECT_EQ(monetary_point(), ',');

    const auto icu = starting(lines, "locale: trying to set to ");
    ASSERT_FALSE(icu.empty());
    EXPECT_EQ(icu[0], "locale: trying to set to \"de_DE\"");
    EXPECT_EQ(std::string(uloc_getDefault()), "de_DE");

    const auto tries = starting(lines, "charset: try ");
    ASSERT_GE(tries.size(), 2u);
    EXPECT_EQ(tries[0], "charset: try \"*.ISO-8859-1\"");
    EXPECT_EQ(tries[1], "charset: try \"xx_XX.nowhere\"");
    // ICU on this platform keeps UTF-8 as its default converter whatever it is asked.
    EXPECT_EQ(charset(), "UTF-8");
}

TEST_F(LocaleChoice, CharsetCandidateIsEverythingAfterTheDot)
{
    ::setenv("LANG", "ru_RU.KOI8-R@euro", 1);
    const auto lines = traced_setup();
    const auto tries = starting(lines, "charset: try ");
    const auto guesses = starting(lines, "charset: guessing ");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[0], "charset: try \"ru_RU.KOI8-R@euro\"");
    EXPECT_EQ(tries[1], "charset: try \"*.UTF-8\"");
    ASSERT_EQ(guesses.size(), 2u);
    EXPECT_EQ(guesses[0].rfind("charset: guessing \"KOI8-R@euro\"", 0), 0u);
    EXPECT_EQ(guesses[1].rfind("charset: guessing \"UTF-8\"", 0), 0u);
    EXPECT_EQ(charset(), "UTF-8");
}

TEST_F(LocaleChoice, CandidatesThatAreSkipped)
{
    struct {
        const char* lang;
        bool offers_charset;
    } cases[] = {{"C", false}, {"c", false}, {"de_DE", false}, {"a.b.c", false}, {"de_DE.", false},
                 {"de_DE.KOI8-R", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        reset();
        ::setenv("LANG", c.lang, 1);
        ::setenv("LC_CTYPE", "xx_XX.nowhere", 1);  // keeps the walk going past the environment's locale
        const auto lines = traced_setup();
        for (const auto& l : starting(lines, cxx_try)) {
            EXPECT_NE(l, std::string(cxx_try) + "C\"");
            EXPECT_NE(l, std::string(cxx_try) + "c\"");
        }
        const auto guesses = starting(lines, "charset: guessing ");
        ASSERT_FALSE(guesses.empty());
        EXPECT_EQ(guesses.size(), c.offers_charset ? 2u : 1u);
        EXPECT_EQ(guesses.back().rfind("charset: guessing \"UTF-8\"", 0), 0u);
    }
}

TEST_F(LocaleChoice, SingleSettings)
{
    EXPECT_TRUE(set_cxx_locale("de_DE.UTF-8"));
    EXPECT_EQ(monetary_point(), ',');
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), '.');
    EXPECT_FALSE(set_cxx_locale("xx_XX.nowhere"));
    EXPECT_EQ(monetary_point(), ',');  // unchanged by the failure

    EXPECT_TRUE(set_icu_locale("de_DE.UTF-8"));  // POSIX form canonicalised
    EXPECT_EQ(std::string(uloc_getDefault()), "de_DE");
    EXPECT_FALSE(set_icu_locale("en_ZZ"));  // served only by fallback to "en"
    EXPECT_FALSE(set_icu_locale(""));
    EXPECT_EQ(std::string(uloc_getDefault()), "de_DE");
    EXPECT_TRUE(set_locale("ru_RU.KOI8-R"));
    EXPECT_EQ(std::string(uloc_getDefault()), "ru_RU");

    EXPECT_TRUE(try_charset("UTF-8"));
    EXPECT_TRUE(try_charset("utf8"));  // an alias of the current converter
    EXPECT_FALSE(try_charset("KOI8-R"));
    EXPECT_FALSE(try_charset("no-such-charset"));
    EXPECT_TRUE(same_charset("UTF-8", "utf-8", "check"));
    EXPECT_FALSE(same_charset("UTF-8", "ISO-8859-1", "check"));
}

}  // namespace
