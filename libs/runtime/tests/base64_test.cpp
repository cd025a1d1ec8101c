#include "runtime/crypto/base64.hpp"

#include <gtest/gtest.h>

#include "tool_support.hpp"

namespace {

std::string encoded(const std::string& data)
{
    std::string out;
    runtime::base64::encode(data, out);
    return out;
}

std::string decoded(const std::string& text)
{
    std::string out;
    runtime::lstr_t view(text);
    runtime::base64::decode(view, out);
    EXPECT_TRUE(view.empty());
    return out;
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : rows) {
        EXPECT_EQ(encoded(plain), text);
        EXPECT_EQ(decoded(text), plain);
    }
    std::string out = "prefix:";
    runtime::base64::encode("abc", out);
    EXPECT_EQ(out, "prefix:YWJj");
    EXPECT_EQ(encoded(std::string(100, 'x')).size(), 136u);
}

TEST(Base64, TokenisedDecode)
{
    EXPECT_EQ(decoded("YWJj YWI="), "abcab");
    EXPECT_EQ(decoded("  \t YWJj\r\n\n YWI=  \v"), "abcab");
    // A line break ends a token, so a group split by one is two tokens.
    EXPECT_EQ(decoded("YW\nJj"), decoded("YW") + decoded("Jj"));
    EXPECT_EQ(decoded("!!!!"), "");
    EXPECT_EQ(decoded("!!!! YWJj"), "abc");
    EXPECT_EQ(decoded(""), "");
}

TEST(Base64, MatchesCoreutils)
{
    testing_support::scratch_dir_t dir;
    std::string data = testing_support::sample_bytes(100003);
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = static_cast<char>(i * 31);  // every byte value
    testing_support::write_bytes(dir.file("data"), data);
    const std::string theirs = testing_support::run_tool("base64 -w0 " + testing_support::quoted(dir.file("data")));
    EXPECT_EQ(encoded(data), theirs);

    testing_support::write_bytes(dir.file("ours.b64"), encoded(data));
    EXPECT_EQ(testing_support::run_tool("base64 -d " + testing_support::quoted(dir.file("ours.b64"))), data);
    EXPECT_EQ(decoded(theirs), data);
}
