#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <sys/stat.h>

#include <cstring>

#include "openssl_tool.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/hash_gost.hpp"

using namespace gost_test;
using runtime::security::gost_signature_t;
using exceptions_namespace::gost_key_exception;

namespace {

class GostKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime::gost::engine::create(); }
    void SetUp() override { dir = scratch_dir("gost_keys"); }
    std::string dir;
};

void digest_words(const std::string& data, uint32_t* words)
{
    uint8_t raw[32];
    runtime::hash::gost_t::compute(data.data(), data.size(), raw);
    for (int i = 0; i < 8; ++i)
        std::memcpy(&words[i], raw + 4 * i, 4);  // little-endian host
}

std::string words_hex(const uint32_t* w)
{
    std::string s;
    gost_signature_t::append_words(s, w);
    return s;
}

// The big-endian hex of an 8-word number, as openssl prints numbers.
std::string plain_hex(const uint32_t* w)
{
    std::string s;
    for (int i = 7; i >= 0; --i) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(w[i]));
        s += buf;
    }
    return s;
}

}  // namespace

TEST_F(GostKeys, CurveIsTheEnginesParamSetA)
{
    gost_signature_t key;
    key.generate();
    const EC_GROUP* engine_group = EC_KEY_get0_group(key.ec_key());
    gost_signature_t ours(key.x(), key.y(), key.uuid());
    const EC_GROUP* our_group = EC_KEY_get0_group(ours.ec_key());
    EXPECT_EQ(EC_GROUP_cmp(engine_group, our_group, nullptr), 0);
    EXPECT_EQ(EC_GROUP_get_curve_name(our_group), OBJ_txt2nid("id-GostR3410-2001-CryptoPro-A-ParamSet"));
}

TEST_F(GostKeys, GeneratedKeyRoundTripsThroughAllFileForms)
{
    gost_signature_t key;
    EXPECT_EQ(key.generate(), 1);
    EXPECT_EQ(key.kind(), gost_signature_t::kind_pair);
    EXPECT_EQ(key.uuid().size(), 36u);

    for (bool plain : {true, false}) {
        std::string path = dir + "/keys/station" + (plain ? ".plain" : ".gz");
        key.save_private(path.c_str(), plain);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string raw = read_file(path);
        EXPECT_EQ(raw.rfind("; Zarvo (R) Private key file\n", 0) == 0, plain);
        gost_signature_t loaded;
        loaded.load_private(path.c_str());
        EXPECT_EQ(loaded.kind(), gost_signature_t::kind_pair);
        EXPECT_EQ(loaded.uuid(), key.uuid());
        EXPECT_EQ(words_hex(loaded.d()), words_hex(key.d()));
        EXPECT_EQ(words_hex(loaded.x()), words_hex(key.x()));
        EXPECT_EQ(words_hex(loaded.y()), words_hex(key.y()));
    }

    std::string pub_path = dir + "/pub/server.pub";
    key.save_public(pub_path.c_str());
    gost_signature_t pub;
    pub.load_public(pub_path.c_str());
    EXPECT_EQ(pub.kind(), gost_signature_t::kind_public);
    EXPECT_TRUE(pub.public_equals(key));
    EXPECT_EQ(words_hex(pub.d()), std::string(64, '0'));

    // The short form: only d; signing derives the public point.
    std::string text;
    key.private_text(text);
    std::string short_text = text.substr(0, text.size() - 13 - 130) + "\n; ***EOF***\n";
    gost_signature_t short_key;
    short_key.parse_private(short_text);
    EXPECT_EQ(short_key.kind(), gost_signature_t::kind_words);
    EXPECT_EQ(short_key.ec_key(), nullptr);
    std::string again;
    short_key.private_text(again);
    EXPECT_EQ(again, short_text);
    std::string short_path = dir + "/short.key";
    short_key.save_private(short_path.c_str(), false);
    gost_signature_t short_loaded;
    short_loaded.load_private(short_path.c_str());
    EXPECT_EQ(short_loaded.kind(), gost_signature_t::kind_words);
    EXPECT_EQ(words_hex(short_loaded.d()), words_hex(key.d()));
    EXPECT_EQ(short_loaded.uuid(), key.uuid());
    uint32_t digest[8], r[8], s[8];
    digest_words("short", digest);
    short_key.sign(digest, r, s);
    EXPECT_EQ(pub.verify(digest, r, s), 0);
}

TEST_F(GostKeys, TextSizesAndWordOrderAreFixed)
{
    gost_signature_t key;
    key.generate();
    std::string text;
    key.private_text(text);
    const size_t header = std::strlen("; Zarvo (R) Private key file\n; Do not edit!\n"), trailer = 13;
    EXPECT_EQ(text.size(), header + 231 + trailer);
    for (int delta : {-1, 1}) {
        std::string bad = text;
        if (delta < 0)
            bad.erase(header + 40, 1);
        else
            bad.insert(header + 40, "0");
        try {
            gost_signature_t k;
            k.parse_private(bad);
            FAIL();
        } catch (const gost_key_exception::shell& e) {
            EXPECT_STREQ(e.what(), "invalid private key size");
        }
    }
    std::string bad_lf = text;
    bad_lf[header + 36] = ' ';
    EXPECT_THROW(gost_signature_t().parse_private(bad_lf), gost_key_exception::shell);
    std::string bad_hex = text;
    bad_hex[header + 40] = 'g';
    EXPECT_THROW(gost_signature_t().parse_private(bad_hex), exceptions_namespace::number_format_exception::shell);

    std::string pub;
    key.public_text(pub);
    for (size_t cut : {size_t(1), size_t(65)}) {
        std::string bad = pub;
        bad.erase(50, cut);
        try {
            gost_signature_t().parse_public(bad);
            FAIL();
        } catch (const gost_key_exception::shell& e) {
            EXPECT_STREQ(e.what(), "invalid public key");
        }
    }
    EXPECT_THROW(gost_signature_t().parse_public(text), gost_key_exception::shell);

    uint32_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(words_hex(one), "00000001" + std::string(56, '0'));
    uint32_t parsed[8];
    gost_signature_t::parse_words(words_hex(key.x()), parsed);
    EXPECT_EQ(std::memcmp(parsed, key.x(), 32), 0);
    try {
        gost_signature_t::parse_words("abc", parsed);
        FAIL();
    } catch (const gost_key_exception::shell& e) {
        EXPECT_STREQ(e.what(), "string length is 3, expected 64");
    }
}

TEST_F(GostKeys, SignAndVerify)
{
    gost_signature_t key;
    key.generate();
    uint32_t digest[8], r[8], s[8];
    digest_words("signed data", digest);
    EXPECT_EQ(key.sign(digest, r, s), 1);
    EXPECT_EQ(key.verify(digest, r, s), 0);
    r[3] ^= 1;
    EXPECT_EQ(key.verify(digest, r, s), 1);
    r[3] ^= 1;
    digest[0] ^= 0x100;
    EXPECT_EQ(key.verify(digest, r, s), 1);
    gost_signature_t other;
    other.generate();
    digest[0] ^= 0x100;
    EXPECT_EQ(other.verify(digest, r, s), 1);
    gost_signature_t copy(key);
    EXPECT_EQ(copy.verify(digest, r, s), 0);
}

TEST_F(GostKeys, TrailerCheckResults)
{
    gost_signature_t key;
    key.generate();
    std::string path = dir + "/signed.bin";
    write_file(path, "payload that gets a trailer");
    key.sign_file(path.c_str());
    std::string data = read_file(path);
    ASSERT_EQ(data.size(), 27u + 108u);
    EXPECT_EQ(data.substr(27, 4), "TSOG");
    EXPECT_EQ(data.substr(data.size() - 8), std::string("\1\1\1\1GOST", 8));
    EXPECT_EQ(key.verify_signed_file(path.c_str()), 0);

    struct case_t {
        const char* name;
        std::string data;
        int expected;
    };
    std::string changed = data, bad_mark = data, bad_sig = data;
    changed[0] ^= 1;
    bad_mark[27] = 'X';
    bad_sig[27 + 4 + 5] ^= 1;
    case_t cases[] = {
        {"107 bytes", data.substr(data.size() - 107), 1},
        {"no tail", data.substr(0, data.size() - 1) + "X", 1},
        {"content changed", changed, 2},
        {"head marker", bad_mark, 1},
        {"signature changed", bad_sig, 3},
        {"valid", data, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key.verify_signed(c.data.data(), c.data.size()), c.expected) << c.name;
    gost_signature_t other;
    other.generate();
    EXPECT_EQ(other.verify_signed(data.data(), data.size()), 3);
}

TEST_F(GostKeys, SignedFileKeepsItsModeAndLinksAreRefused)
{
    gost_signature_t key;
    key.generate();
    const std::string path = dir + "/private.bin", link = dir + "/link.bin", fifo = dir + "/fifo.bin";
    write_file(path, "payload");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    key.sign_file(path.c_str());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(key.verify_signed_file(path.c_str()), 0);

    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } refused[] = {
        {link, runtime::errno_text(ELOOP)},
        {fifo, "it is not a regular file"},
        {dir + "/missing.bin", runtime::errno_text(ENOENT)},
    };
    for (const auto& c : refused) {
        try {
            key.sign_file(c.path.c_str());
            ADD_FAILURE() << c.path;
        } catch (const exceptions_namespace::io_error_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "unable to open file \"" + c.path + "\" because of " + c.reason);
        }
    }
    EXPECT_EQ(read_file(path).size(), 7u + 108u);
}

TEST_F(GostKeys, OpensslKeysLoadAndInteroperate)
{
    openssl_key_t openssl = openssl_gost_key(dir);
    const std::string& pem = openssl.pem;
    gost_signature_t key;
    key.parse_private(private_key_text(openssl, "01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_EQ(key.kind(), gost_signature_t::kind_pair);
    EXPECT_EQ(plain_hex(key.x()), std::string(64 - openssl.x_hex.size(), '0') + openssl.x_hex);

    // openssl signs, we verify; we sign, openssl verifies.
    std::string data = "interoperable";
    uint32_t digest[8], r[8], s[8];
    digest_words(data, digest);
    uint8_t raw[32];
    runtime::hash::gost_t::compute(data.data(), data.size(), raw);
    write_file(dir + "/dgst", std::string(reinterpret_cast<char*>(raw), 32));
    run("openssl pkeyutl -engine gost -sign -inkey " + pem + " -in " + dir + "/dgst -out " + dir + "/sig 2>/dev/null");
    std::string sig = read_file(dir + "/sig");
    ASSERT_EQ(sig.size(), 64u);
    auto be_words = [](const std::string& be, uint32_t* w) {
        for (int i = 0; i < 8; ++i) {
            const auto* p = reinterpret_cast<const uint8_t*>(be.data()) + 28 - 4 * i;
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
    };
    be_words(sig.substr(0, 32), s);
    be_words(sig.substr(32), r);
    EXPECT_EQ(key.verify(digest, r, s), 0);

    key.sign(digest, r, s);
    std::string ours = key.signature();  // r then s; the engine's form is s then r
    write_file(dir + "/oursig", ours.substr(32) + ours.substr(0, 32));
    int status = -1;
    std::string out = run("openssl pkeyutl -engine gost -verify -inkey " + pem + " -in " + dir +
                              "/dgst -sigfile " + dir + "/oursig 2>/dev/null",
                          &status);
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
}

TEST_F(GostKeys, SignatureBytesAndSourceText)
{
    gost_signature_t key;
    key.generate();
    try {
        key.set_signature(std::string(63, 'x'));
        FAIL();
    } catch (const gost_key_exception::shell& e) {
        EXPECT_STREQ(e.what(), "invalid signature size 63, must be 64");
    }
    std::string sig(64, '\0');
    sig[31] = 1;  // r = 1
    sig[63] = 2;  // s = 2
    key.set_signature(sig);
    EXPECT_EQ(key.r()[0], 1u);
    EXPECT_EQ(key.s()[0], 2u);
    EXPECT_EQ(key.signature(), sig);
    std::string path = dir + "/key.inc";
    key.source_text(path.c_str());
    std::string src = read_file(path);
    EXPECT_EQ(src.rfind("struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n", 0), 0u);
    EXPECT_NE(src.find("    upubY[7] = 0x"), std::string::npos);
    EXPECT_EQ(src.substr(src.size() - 7), "  }\n};\n");
}
