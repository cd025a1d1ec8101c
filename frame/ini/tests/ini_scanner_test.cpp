#include "frame/ini/ini_scanner.hpp"

#include "ini_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

using lines_t = std::vector<std::string>;

struct scan_case_t {
    const char* name;
    std::string input;
    lines_t slices;
};

void check_cases(const std::vector<scan_case_t>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf_ini_slices_t document;
        ASSERT_NO_THROW(document = scan(c.input)) << visible(c.input);
        EXPECT_EQ(describe(document), c.slices) << visible(c.input);
        EXPECT_EQ(cf_ini_print(document), c.input);
    }
}

TEST(IniScanner, ItemsAndComments)
{
    check_cases({
        {"empty input", "", {}},
        {"line ends only", "\n\n\n", {"# \\n\\n\\n"}},
        {"comments and blank lines", "# a\n; b\n\n# c", {"# # a\\n; b\\n\\n# c"}},
        {"header and option", "[a]\nk = v\n", {"[a] [a]\\n", "k=<v> k = v\\n"}},
        {"blanks around the name", "  [ a.b_1 ]  \nk=1", {"[a.b_1]   [ a.b_1 ]  \\n", "k=<1> k=1"}},
        {"option on the header's line", "[a]k = v\n", {"[a] [a]", "k=<v> k = v\\n"}},
        {"comment on the header's line", "[a] ; note\n", {"[a] [a] ", "# ; note\\n"}},
        {"header at the end of input", "[a]", {"[a] [a]"}},
        {"options before the first header", "k=1\n\n[s]\n", {"k=<1> k=1\\n", "# \\n", "[s] [s]\\n"}},
        {"indented option", "\t k_2 = x\n", {"k_2=<x> \\t k_2 = x\\n"}},
        {"duplicate keys stay two slices", "[s]\nk = 1\nk = 2\n", {"[s] [s]\\n", "k=<1> k = 1\\n", "k=<2> k = 2\\n"}},
        {"comment after options", "k = 1\n# c\n\nj = 2\n", {"k=<1> k = 1\\n", "# # c\\n\\n", "j=<2> j = 2\\n"}},
        {"carriage returns in values and comments", "# c\r\nk = v\r\n", {"# # c\\r\\n", "k=<v\\r> k = v\\r\\n"}},
    });
}

TEST(IniScanner, BareValues)
{
    check_cases({
        {"empty value", "k =\n", {"k=<> k =\\n"}},
        {"empty value at the end", "k=", {"k=<> k="}},
        {"empty value after blanks", "k =  \t\nj=1\n", {"k=<> k =  \\t\\n", "j=<1> j=1\\n"}},
        {"leading blanks skipped, trailing kept", "k =   v  \n", {"k=<v  > k =   v  \\n"}},
        {"everything up to the line end", "k = a # b ; c \"d\" 'e'\n", {"k=<a # b ; c \"d\" 'e'> k = a # b ; c \"d\" 'e'\\n"}},
        {"value starting with a bracket", "k = [x]\n", {"k=<[x]> k = [x]\\n"}},
        {"continuation keeps blanks around it", "k = a \\\n  b\n", {"k=<a   b> k = a \\\\n  b\\n"}},
        {"blanks after the backslash", "k = a\\  \nb\n", {"k=<ab> k = a\\  \\nb\\n"}},
        {"two continuations", "k = a\\\nb\\\nc\n", {"k=<abc> k = a\\\\nb\\\\nc\\n"}},
        {"continued line empty", "k = a\\\n\nj = 1\n", {"k=<a> k = a\\\\n\\n", "j=<1> j = 1\\n"}},
        {"continued line of blanks", "k = a\\\n  \nj=1\n", {"k=<a  > k = a\\\\n  \\n", "j=<1> j=1\\n"}},
        {"continuation at the end", "k = a\\\n", {"k=<a> k = a\\\\n"}},
        {"backslash before other bytes", "k = a\\b\\\\c\n", {"k=<a\\b\\\\c> k = a\\b\\\\c\\n"}},
        {"backslash and blanks at the end", "k = a\\  ", {"k=<a\\  > k = a\\  "}},
        {"missing final line end", "[s]\nk = v", {"[s] [s]\\n", "k=<v> k = v"}},
    });
}

TEST(IniScanner, QuotedValues)
{
    check_cases({
        {"list", "k = \"a\", 'b'\n", {"k=<a|b> k = \"a\", 'b'\\n"}},
        {"one element", "k = 'x'  \n", {"k=<x> k = 'x'  \\n"}},
        {"doubled quotes", "k = 'it''s', \"say \"\"x\"\"\"\n", {"k=<it's|say \"x\"> k = 'it''s', \"say \"\"x\"\"\"\\n"}},
        {"other quote inside", "k = \"it's\"\n", {"k=<it's> k = \"it's\"\\n"}},
        {"empty elements", "k = '', \"\"\n", {"k=<|> k = '', \"\"\\n"}},
        {"continued after a comma", "k = \"a\",\n  \"b\"\n", {"k=<a|b> k = \"a\",\\n  \"b\"\\n"}},
        {"element over two lines", "k = \"a\nb\"\nj=1\n", {"k=<a\\nb> k = \"a\\nb\"\\n", "j=<1> j=1\\n"}},
        {"backslashes literal", "k = 'a\\\nb'\n", {"k=<a\\\\nb> k = 'a\\\\nb'\\n"}},
        {"list at the end", "k = 'a' ", {"k=<a> k = 'a' "}},
        {"quoted word then another word is one value", "k = \"a\" b\n", {"k=<\"a\" b> k = \"a\" b\\n"}},
        {"word right after the quote", "k = \"a\"x\n", {"k=<\"a\"x> k = \"a\"x\\n"}},
        {"bare element after a comma", "k = 'a', b\n", {"k=<'a', b> k = 'a', b\\n"}},
        {"unclosed on the only line", "k = 'a", {"k=<'a> k = 'a"}},
        {"trailing comma at the end", "k = 'a', ", {"k=<'a', > k = 'a', "}},
        {"doubled quote at the end", "k = 'a''", {"k=<'a''> k = 'a''"}},
        {"continuation outside the elements reads bare", "k = 'a', \\\n'b' x\n", {"k=<'a', 'b' x> k = 'a', \\\\n'b' x\\n"}},
        {"item after a later element", "k = 'a',\n'b' ; c\n", {"k=<a|b> k = 'a',\\n'b' ", "# ; c\\n"}},
        {"header after a later element", "k = 'a',\n'b'[s]\n", {"k=<a|b> k = 'a',\\n'b'", "[s] [s]\\n"}},
    });
}

TEST(IniScanner, ListsEndingEarly)
{
    check_cases({
        {"line after a trailing comma", "k = 'a', \nx = 1\n", {"k=<'a', > k = 'a', ", "# \\n", "x=<1> x = 1\\n"}},
        {"empty line after a trailing comma", "k = 'a',\n\n", {"k=<'a',> k = 'a',", "# \\n\\n"}},
        {"end after a trailing comma", "k = 'a',\n", {"k=<'a',> k = 'a',", "# \\n"}},
        {"unclosed element opened on the first line", "k = 'a\n#b", {"k=<'a> k = 'a", "# \\n#b"}},
        {"unclosed element after closed ones", "k = 'x', 'a\n;b", {"k=<'x', 'a> k = 'x', 'a", "# \\n;b"}},
    });
    // Where the rest does not read as items, the error names its line.
    EXPECT_EQ(scan_error("k = 'a',\n'b',\nx = 1\n"), "ini-file syntax error: line 2");
    EXPECT_EQ(scan_error("k = 'a',\n'b"), "ini-file syntax error: line 1");
    EXPECT_EQ(scan_error("k = 'a\nb"), "ini-file syntax error: line 2");
}

TEST(IniScanner, SyntaxErrorsNameTheirLine)
{
    const struct {
        std::string input;
        int line;
    } cases[] = {
        {"[a]\r\nk = v\r\n", 1},       // carriage return after "]"
        {"k = v\r\n\r\n", 2},          // carriage return starting a line
        {" \n", 1},                    // blanks only
        {"k = 1\n  # c\n", 2},         // comment after blanks
        {"\n\n  ", 3},                 // blanks at the end
        {"[a b]\n", 1},
        {"[]\n", 1},
        {"[a\n]\n", 1},
        {"[a", 1},
        {"[a-b]\n", 1},
        {"k\n", 1},
        {"k", 1},
        {"1k = v\n", 1},
        {"_k = v\n", 1},
        {"\n\nk v\n", 3},
        {"k = 'a\nb'\n[x y]\n", 3},
        {"[s]\n=1\n", 2},
        {"k = \"a\nb\nc\"\n\n!\n", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scan_error(c.input), "ini-file syntax error: line " + std::to_string(c.line)) << visible(c.input);
}

// Every file of the corpus prints back byte for byte, and every option's
// own text reads back as that option.
TEST(IniScanner, CorpusRoundTrip)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TEST_DATA_DIR "/corpus")) {
        if (entry.path().extension() != ".ini")
            continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        cf_ini_slices_t document;
        ASSERT_NO_THROW(document = scan(text));
        EXPECT_EQ(cf_ini_print(document), text);
        const lines_t described = describe(document);
        for (size_t i = 0; i < document.size(); ++i) {
            if (!dynamic_cast<const cf_ini_option_t*>(document[i].get()))
                continue;
            EXPECT_EQ(describe(scan(document[i]->text)), lines_t{described[i]});
        }
    }
    EXPECT_GE(files, 6u);
}

}  // namespace
