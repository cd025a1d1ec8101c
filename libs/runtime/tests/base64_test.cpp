#include "runtime/crypto/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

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

// Canonical groups are decoded by table and the rest by the crypto library's
// filter: the results are the library's whatever the text.
TEST(Base64, SameResultsAsTheLibrary)
{
    auto library_decode = [](const std::string& token) {
        std::string out(token.size(), '\0');
        BIO* chain = BIO_new(BIO_f_base64());
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
        BIO_push(chain, BIO_new_mem_buf(token.data(), static_cast<int>(token.size())));
        const int n = BIO_read(chain, out.data(), static_cast<int>(out.size()));
        BIO_free_all(chain);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    std::mt19937 random(7);
    const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_!";
    for (int round = 0; round < 3000; ++round) {
        std::string plain(random() % 40, '\0');
        for (auto& c : plain)
            c = static_cast<char>(random());
        std::string token;
        runtime::base64::encode(plain, token);
        unsigned char block[64];
        EXPECT_EQ(EVP_EncodeBlock(block, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
                  static_cast<int>(token.size()));
        EXPECT_EQ(token, std::string(reinterpret_cast<char*>(block), token.size()));
        if (round % 2 && !token.empty())
            token[random() % token.size()] = symbols[random() % symbols.size()];  // often no longer canonical
        if (round % 5 == 0)
            token.resize(random() % (token.size() + 1));
        if (token.empty())
            continue;
        EXPECT_EQ(decoded(token), library_decode(token)) << token;
    }
    EXPECT_EQ(decoded("QR=="), library_decode("QR==")) << "bits left over";
    EXPECT_EQ(decoded("QUJ="), library_decode("QUJ="));
    EXPECT_EQ(decoded("QQ==QQ=="), library_decode("QQ==QQ==")) << "padding inside";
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
