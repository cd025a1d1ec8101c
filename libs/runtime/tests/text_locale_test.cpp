#include "runtime/unicode/case_map.hpp"
#include "runtime/unicode/collation.hpp"
#include "runtime/unicode/text_boundaries.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unicode/uloc.h>

#include "command_output.hpp"

using namespace unicode::local;

namespace {

// Output of `uconv` run over `input` with the given transliterator.
std::string uconv(const std::string& transliterator, const std::string& input)
{
    return testing_support::command_output("printf '%s' '" + input + "' | uconv -f UTF-8 -t UTF-8 -x " +
                                           transliterator);
}

class TextLocale : public testing::Test {
protected:
    void SetUp() override
    {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
    }
};

TEST_F(TextLocale, CaseMappingOfWholeTextsAndFirstCharacters)
{
    EXPECT_EQ(to_upper(std::string("stra\xC3\x9F" "e")), "STRASSE");
    EXPECT_EQ(to_lower(std::string("\xD0\x9F\xD0\xA0\xD0\x98")), "\xD0\xBF\xD1\x80\xD0\xB8");
    EXPECT_EQ(to_upper(std::u16string(u"abc")), u"ABC");
    EXPECT_EQ(to_lower(std::u16string()), u"");
    EXPECT_EQ(to_upper(std::string()), "");

    // Sharp s upper-cases to two letters, as ICU's own transliterator says.
    const std::string sharp = "\xC3\x9F";
    EXPECT_EQ(upper_first(std::string(sharp + "a")), uconv("Any-Upper", sharp) + "a");
    EXPECT_EQ(upper_first(std::string(sharp + "a")), "SSa");
    EXPECT_EQ(lower_first(std::string("ABC")), "aBC");
    EXPECT_EQ(upper_first(std::u16string(u"\U0001044Fz")), u"\U00010427z");  // a surrogate pair
    EXPECT_EQ(upper_first(std::u16string()), u"");
    const std::u16string lone(1, char16_t(0xD800));
    EXPECT_EQ(upper_first(lone + u"a"), lone + u"a");
}

TEST_F(TextLocale, ComparisonStrengths)
{
    EXPECT_EQ(icompare("lower", "LOWER"), 0);
    EXPECT_EQ(icompare(u"lower", u"LOWER"), 0);
    EXPECT_EQ(compare(u"a", u"A"), 1);  // upper case first at tertiary strength
    EXPECT_EQ(compare(u"A", u"a"), -1);
    EXPECT_EQ(compare(u"a", u"b"), -1);
    EXPECT_EQ(icompare(std::u16string(u"b"), std::u16string(u"A")), 1);
    EXPECT_EQ(compare(std::u16string(u"a"), std::u16string(u"A"), "de_DE"), 1);
    EXPECT_EQ(icompare(std::u16string(u"\u00E9"), std::u16string(u"e"), "fr"), 1);  // accents count at strength 1

    // Counted forms stop at n elements or at a NUL.
    EXPECT_EQ(icompare("abcX", "ABCy", 3), 0);
    EXPECT_EQ(icompare("ab\0x", "AB\0y", 10), 0);
    EXPECT_EQ(icompare(u"abcX", u"ABCy", 3), 0);
    EXPECT_EQ(icompare(u"abcX", u"ABCy", 4), -1);
}

TEST_F(TextLocale, SortByCollationKeys)
{
    std::vector<std::u16string> one{u"only"};
    sort(one, false, nullptr);
    EXPECT_EQ(one, std::vector<std::u16string>{u"only"});

    std::vector<std::u16string> blind{u"b", u"A", u"a"};
    sort(blind, true, nullptr);
    EXPECT_EQ(blind[2], u"b");
    EXPECT_EQ(icompare(blind[0], std::u16string(u"a")), 0);
    EXPECT_EQ(icompare(blind[1], std::u16string(u"a")), 0);

    std::vector<std::u16string> cased{u"b", u"a", u"A", u"\u00E4"};
    sort(cased, false, "de_DE");
    EXPECT_EQ(cased, (std::vector<std::u16string>{u"A", u"a", u"\u00E4", u"b"}));

    // Swedish sorts a-umlaut after z.
    std::vector<std::u16string> swedish{u"\u00E4", u"z", u"a"};
    sort(swedish, false, "sv_SE");
    EXPECT_EQ(swedish, (std::vector<std::u16string>{u"a", u"z", u"\u00E4"}));
}

TEST_F(TextLocale, CharacterStarts)
{
    const std::string accented = "e\xCC\x81x";  // e, combining acute, x
    EXPECT_EQ(char_start(accented, 0), 0u);
    EXPECT_EQ(char_start(accented, 1), 0u);
    EXPECT_EQ(char_start(accented, 2), 0u);
    EXPECT_EQ(char_start(accented, 3), 3u);
    EXPECT_EQ(char_start(accented, 99), accented.size());

    const std::string cyrillic = "\xD0\xBF\xD1\x80";  // two 2-byte letters
    EXPECT_EQ(char_start(cyrillic, 1), 0u);
    EXPECT_EQ(char_start(cyrillic, 2), 2u);
    EXPECT_EQ(char_start(cyrillic, 3), 2u);
    const std::string emoji = "a\xF0\x9F\x98\x80" "b";  // a 4-byte character (two UTF-16 units)
    EXPECT_EQ(char_start(emoji, 3), 1u);
    EXPECT_EQ(char_start(emoji, 5), 5u);
    const std::string broken = "a\xFF" "b";
    EXPECT_EQ(char_start(broken, 1), 1u);
    EXPECT_EQ(char_start(broken, 2), 2u);
}

TEST_F(TextLocale, AdvanceByUserPerceivedCharacters)
{
    const std::u16string text = u"e\u0301xy";
    const char16_t* begin = text.data();
    const char16_t* end = begin + text.size();
    size_t n = 0;
    EXPECT_EQ(advance_chars(begin, end, n), begin);
    EXPECT_EQ(n, 0u);
    n = 1;
    EXPECT_EQ(advance_chars(begin, end, n), begin + 2);
    EXPECT_EQ(n, 1u);
    n = 10;
    EXPECT_EQ(advance_chars(begin, end, n), end);
    EXPECT_EQ(n, 3u);
    n = 5;
    EXPECT_EQ(advance_chars(begin, begin, n), begin);
    EXPECT_EQ(n, 0u);
}

TEST_F(TextLocale, WordAndLineBoundaries)
{
    const std::u16string text = u"hello world, again";
    EXPECT_EQ(word_boundary(text, 0), 0);
    EXPECT_EQ(word_boundary(text, 3), 0);
    EXPECT_EQ(word_boundary(text, 5), 5);
    EXPECT_EQ(word_boundary(text, 8), 6);
    EXPECT_EQ(line_boundary(text, 8), 6);   // a line may break after "hello "
    EXPECT_EQ(line_boundary(text, 11), 6);  // but not before the comma
    EXPECT_EQ(line_boundary(text, 13), 13);
    EXPECT_EQ(line_boundary(text, 6), 6);
}

TEST_F(TextLocale, CharacterClasses)
{
    EXPECT_TRUE(is_upper(0x0416));
    EXPECT_TRUE(is_lower(0x0436));
    EXPECT_FALSE(is_lower('A'));
    EXPECT_TRUE(is_space(0x2003));
    EXPECT_TRUE(is_cntrl(0x07));
    EXPECT_FALSE(is_print(0x07));
    EXPECT_TRUE(is_print(0x00E9));
}

}  // namespace
