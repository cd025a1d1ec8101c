#include "frame/ini/ini_document.hpp"

#include "ini_test_support.hpp"

#include <random>
#include <sstream>

namespace {

std::string canonical(const std::string& key, const std::vector<std::string>& values)
{
    return cf_ini_print(
        [&] {
            cf_ini_slices_t document;
            document.push_back(std::make_unique<cf_ini_option_t>(key, values));
            return document;
        }());
}

TEST(IniDocument, CanonicalForms)
{
    const struct {
        std::vector<std::string> values;
        std::string printed;
    } cases[] = {
        {{}, "k =\n"},
        {{""}, "k = \n"},
        {{"v"}, "k = v\n"},
        {{"a", "b"}, "k = a\nk = b\n"},
        {{"a b  c"}, "k = a b  c\n"},
        {{" a"}, "k = \" a\"\n"},
        {{"a\t"}, "k = \"a\t\"\n"},
        {{"a\r"}, "k = \"a\r\"\n"},
        {{"a\nb"}, "k = \"a\nb\"\n"},
        {{"say \"x\""}, "k = \"say \"\"x\"\"\"\n"},
        {{"it's"}, "k = \"it's\"\n"},
        {{std::string("a\0b", 3)}, std::string("k = \"a\0b\"\n", 10)},
        {{"# not a comment"}, "k = # not a comment\n"},
        {{"ends in \\"}, "k = \"ends in \\\"\n"},
    };
    for (const auto& c : cases) {
        const std::string printed = canonical("k", c.values);
        EXPECT_EQ(printed, c.printed)
            << visible(printed);
    }

    cf_ini_slices_t document;
    document.push_back(std::make_unique<cf_ini_section_t>("a.b"));
    document.push_back(std::make_unique<cf_ini_comment_t>("; c"));
    EXPECT_EQ(cf_ini_print(document), "[a.b]\n; c");
    std::ostringstream out;
    document[0]->print(out);
    EXPECT_EQ(out.str(), "[a.b]\n");
}

TEST(IniDocument, EnsureLineEnd)
{
    cf_ini_comment_t comment("#c");
    comment.ensure_line_end();
    comment.ensure_line_end();
    EXPECT_EQ(comment.text, "#c\n");
    cf_ini_option_t made("k", {"v"});
    made.ensure_line_end();
    EXPECT_EQ(made.text, "");
    cf_ini_option_t scanned("k=v", "k", {"v"});
    scanned.ensure_line_end();
    EXPECT_EQ(scanned.text, "k=v\n");
}

// A value printed without source text reads back as the same single value.
TEST(IniDocument, PrintedValuesReadBack)
{
    const char alphabet[] = {'a', 'Z', ' ', '\t', '\n', '\r', '"', '\'', '\\', '#', ';', ',', '=', '[', '\0', '\x80'};
    std::mt19937 random(6109);
    for (int i = 0; i < 20000; ++i) {
        std::string value;
        for (int n = random() % 8; n; --n)
            value += alphabet[random() % sizeof alphabet];
        const std::string printed = canonical("k", {value});
        cf_ini_slices_t back;
        ASSERT_NO_THROW(back = scan(printed + "[next]\n")) << visible(printed);
        ASSERT_EQ(back.size(), 2u) << visible(printed);
        const auto* option = dynamic_cast<const cf_ini_option_t*>(back[0].get());
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->values, std::vector<std::string>{value}) << visible(printed);
    }
}

}  // namespace
