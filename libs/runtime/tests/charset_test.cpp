#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/ustring.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unicode/ucnv.h>

using namespace unicode::local;

namespace {

const std::string russian = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80!";

// Runs a converter tool over `input` and returns its standard output.
std::string run_tool(const std::string& command, const std::string& input)
{
    const std::string in_file = std::string(TEST_BINARY_DIR) + "/charset_in.bin";
    const std::string out_file = std::string(TEST_BINARY_DIR) + "/charset_out.bin";
    std::ofstream(in_file, std::ios::binary) << input;
    const std::string full = command + " < " + in_file + " > " + out_file;
    EXPECT_EQ(std::system(full.c_str()), 0) << full;
    std::ifstream in(out_file, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(in_file.c_str());
    std::remove(out_file.c_str());
    return out;
}

class Charset : public testing::Test {
protected:
    void SetUp() override { ucnv_setDefaultName("UTF-8"); }
    void TearDown() override { ucnv_setDefaultName("UTF-8"); }
};

}  // namespace

TEST_F(Charset, NamedCharsetsAgreeWithIconvAndUconv)
{
    for (const char* charset : {"KOI8-R", "CP1251", "ISO-8859-5", "UTF-16LE", "UTF-16BE"}) {
        SCOPED_TRACE(charset);
        const std::string iconv_out = run_tool(std::string("iconv -f UTF-8 -t ") + charset, russian);
        std::string ours;
        convert(ours, russian, charset, "UTF-8");
        EXPECT_EQ(ours, iconv_out);
        std::string back;
        convert(back, ours, "UTF-8", charset);
        EXPECT_EQ(back, run_tool(std::string("uconv -f ") + charset + " -t UTF-8", iconv_out));
        EXPECT_EQ(back, russian);
    }
    std::u16string units;
    to_utf16(units, russian.data(), russian.size(), "UTF-8");
    std::string le;
    from_utf16(le, units.data(), units.size(), "UTF-16LE");
    EXPECT_EQ(le, run_tool("iconv -f UTF-8 -t UTF-16LE", russian));
}

// ICU on Linux is built with its default charset fixed to UTF-8.
TEST_F(Charset, NativeIsIcuDefaultConverter)
{
    EXPECT_STREQ(ucnv_getDefaultName(), "UTF-8");
    const std::string bad = "a\xFF\xFE";
    EXPECT_EQ(native_to_utf8(bad), bad);  // same charset: a plain copy, no validation
    EXPECT_EQ(utf8_to_native(bad), bad);
    EXPECT_EQ(to_native(from_native(russian)), russian);
    EXPECT_EQ(to_utf8(from_utf8(russian)), russian);
}

TEST_F(Charset, SubstitutesLikeUconv)
{
    const std::string euro = "a\xE2\x82\xAC" "b";
    std::string koi8;
    convert(koi8, euro, "KOI8-R", "UTF-8");
    EXPECT_EQ(koi8, run_tool("uconv -f UTF-8 -t KOI8-R --to-callback substitute", euro));
    const std::string broken = "a\xFF" "b";
    std::string wide;
    convert(wide, broken, "UTF-16LE", nullptr);
    EXPECT_EQ(wide, run_tool("uconv -f UTF-8 -t UTF-16LE --from-callback substitute", broken));
}

TEST_F(Charset, EmptyInputAndErrors)
{
    std::string out = "x";
    convert(out, std::string(), "no-such-charset", "also-none");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(from_utf8(std::string()).empty());
    try {
        convert(out, "abc", "no-such-charset", nullptr);
        FAIL();
    } catch (const icu_exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("U_", 0), 0u) << e.what();
    }
    EXPECT_NE(std::string(banner()).find("Zarvo UNICODE Library (ICU Version) Version "), std::string::npos);
    EXPECT_EQ(std::string(version_text()).substr(0, 3), "72.");
}

TEST_F(Charset, LongTextsGrowScratchBuffers)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += russian;
    std::string cp;
    convert(cp, text, "CP1251", "UTF-8");
    std::string back;
    convert(back, cp, "UTF-8", "CP1251");
    EXPECT_EQ(back, text);
    std::u16string wide;
    from_utf8(wide, text.data(), text.size());
    EXPECT_EQ(to_utf8(wide), text);
}

TEST_F(Charset, UstringCachesAndResets)
{
    ustring_t s(russian);
    const std::string& first = s.utf8();
    EXPECT_EQ(first, russian);
    EXPECT_EQ(&s.utf8(), &first);
    EXPECT_EQ(s.native(), russian);
    s = std::u16string(u"new");
    EXPECT_EQ(s.native(), "new");
    ustring_t copy(s);
    EXPECT_EQ(copy.utf8(), "new");
    ustring_t moved(std::move(copy));
    EXPECT_EQ(moved.native(), "new");
    std::string tail = "x:";
    moved.append_to(tail);
    EXPECT_EQ(tail, "x:new");
    moved = s;
    EXPECT_TRUE(moved == s);
}

// Many readers race to build the cached copies; each reader must see one copy.
TEST_F(Charset, UstringConcurrentReaders)
{
    for (int round = 0; round < 20; ++round) {
        const ustring_t s(russian);
        std::vector<const std::string*> seen_native(8), seen_utf8(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                seen_native[t] = &s.native();
                seen_utf8[t] = &s.utf8();
                EXPECT_EQ(*seen_utf8[t], russian);
            });
        for (auto& t : threads)
            t.join();
        for (int t = 1; t < 8; ++t) {
            EXPECT_EQ(seen_native[t], seen_native[0]);
            EXPECT_EQ(seen_utf8[t], seen_utf8[0]);
        }
    }
}
