#include "runtime/crypto/aes.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/text/format.hpp"
#include "tool_support.hpp"

using runtime::security::aes::cipher_t;
using runtime::security::aes::exceptions_namespace::crypt_exception;
using testing_support::from_hex;
using testing_support::to_hex;

namespace {

std::string encrypted(cipher_t& c, const std::string& plain)
{
    std::string out(plain.size(), '\0');
    c.encrypt(plain.data(), out.data(), static_cast<int>(plain.size()));
    return out;
}

template <size_t N>
void fill(unsigned char (&out)[N], const std::string& hex)
{
    const std::string bytes = from_hex(hex);
    ASSERT_EQ(bytes.size(), N);
    std::memcpy(out, bytes.data(), N);
}

std::string raised_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const crypt_exception::shell& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Test cases 13, 14 and 16 of the GCM specification (McGrew and Viega): the
// cipher text only, since this stream produces no tag (case 16's additional
// data changes only the tag).
TEST(AesGcm, SpecificationTestCases)
{
    struct row { const char* key; const char* iv; const char* plain; const char* cipher; };
    const row rows[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", ""},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"},
    };
    for (const row& r : rows) {
        unsigned char key[32], iv[12];
        fill(key, r.key);
        fill(iv, r.iv);
        const std::string plain = from_hex(r.plain);
        cipher_t enc(key, iv);
        EXPECT_EQ(to_hex(encrypted(enc, plain)), r.cipher);

        // In place, and continuing the stream across calls of uneven sizes.
        cipher_t dec(key, iv);
        std::string text = from_hex(r.cipher);
        size_t done = 0;
        for (size_t piece : {size_t(7), size_t(16), size_t(1), size_t(100)}) {
            const size_t n = std::min(piece, text.size() - done);
            dec.decrypt(text.data() + done, text.data() + done, static_cast<int>(n));
            done += n;
        }
        EXPECT_EQ(to_hex(text), r.plain);
    }
}

TEST(AesGcm, SecretKeyAndWordIvMatchOpenSslCounterMode)
{
    const char* secret = "station secret";
    const uint32_t a = 0x01020304, b = 0xA0B0C0D0;
    const std::string plain = testing_support::sample_bytes(1000);
    cipher_t c(runtime::lstr_t(secret, 0xFFFFFFFFu), a, b);
    const std::string ours = encrypted(c, plain);

    // GCM encrypts with AES-CTR from counter block IV || 00000002.
    testing_support::scratch_dir_t dir;
    testing_support::write_bytes(dir.file("plain"), plain);
    std::string key = testing_support::run_tool(std::string("printf %s '") + secret + "' | openssl dgst -sha256 -r");
    key = key.substr(0, 64);
    const uint32_t words[3] = {a, b, a ^ b};
    const std::string iv = to_hex(std::string(reinterpret_cast<const char*>(words), 12)) + "00000002";
    const std::string theirs = testing_support::run_tool("openssl enc -aes-256-ctr -K " + key + " -iv " + iv + " -in " +
                                                         testing_support::quoted(dir.file("plain")));
    EXPECT_EQ(to_hex(ours), to_hex(theirs));

    cipher_t back(runtime::lstr_t(secret), a, b);
    std::string restored(ours.size(), '\0');
    back.decrypt(ours.data(), restored.data(), static_cast<int>(ours.size()));
    EXPECT_EQ(restored, plain);
}

TEST(AesGcm, StreamAcrossCallsEqualsOneCall)
{
    const std::string plain = "twenty bytes of data";
    cipher_t whole("k", 1, 2), split("k", 1, 2);
    const std::string one = encrypted(whole, plain);
    std::string two = encrypted(split, plain.substr(0, 10));
    split.encrypt(nullptr, nullptr, 0);  // a zero-length block leaves the stream unchanged
    two += encrypted(split, plain.substr(10));
    EXPECT_EQ(one, two);
}

TEST(AesGcm, DirectionLengthAndRestartRules)
{
    cipher_t c("k", 1, 2);
    char block[4] = {};
    c.encrypt(block, block, 4);
    EXPECT_EQ(raised_text([&] { c.decrypt(block, block, 4); }), "unable to change initialized direction");
    EXPECT_EQ(raised_text([&] { c.encrypt(block, block, -1); }), "invalid encrypted data block length");
    // Encrypting again from the start would reuse the key and IV.
    EXPECT_EQ(raised_text([&] { c.reset(); }), "unable to restart encryption with the same key and IV");
    EXPECT_EQ(raised_text([&] { cipher_t copy(c); }), "unable to restart encryption with the same key and IV");

    // A decrypting stream restarts: reset and copies read the same stream again.
    cipher_t d("k", 1, 2);
    char first[4] = {}, again[4] = {};
    d.decrypt(block, first, 4);
    cipher_t copy(d);
    d.reset();
    d.decrypt(block, again, 4);
    EXPECT_EQ(std::memcmp(first, again, 4), 0);
    copy.decrypt(block, again, 4);
    EXPECT_EQ(std::memcmp(first, again, 4), 0);
    EXPECT_EQ(raised_text([&] { d.decrypt(block, block, -5); }), "invalid decrypted data block length");

    // A moved-from object is left with a fresh, unkeyed state; the target streams on.
    cipher_t moved(std::move(d));
    moved.decrypt(block, again, 4);
}
