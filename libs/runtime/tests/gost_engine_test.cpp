#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <random>
#include <vector>

#include "openssl_tool.hpp"
#include "raised.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/hash_gost.hpp"
#include "runtime/threads/lwp.hpp"

#include <openssl/err.h>

extern char** environ;

using namespace gost_test;
using runtime::gost::cipher_t;
namespace engine = runtime::gost::engine;
using gost_crypt_exception = runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception;

namespace {

const char* const degraded_child = "ZV_TEST_GOST_DEGRADED_CHILD";

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The key and IV words as openssl enc takes them: the key is the digest of the
// material, each IV word little-endian.
std::string openssl_gost89(const std::string& dir, const std::string& material, uint32_t iv0, uint32_t iv1,
                           const std::string& data)
{
    uint8_t key[32];
    runtime::hash::gost_t::compute(material.data(), material.size(), key);
    uint8_t iv[8];
    for (int i = 0; i < 4; ++i) {
        iv[i] = static_cast<uint8_t>(iv0 >> (8 * i));
        iv[4 + i] = static_cast<uint8_t>(iv1 >> (8 * i));
    }
    write_file(dir + "/plain", data);
    run("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89 -K " +
        to_hex(key, 32) + " -iv " + to_hex(iv, 8) + " -in " + dir + "/plain -out " + dir +
        "/cipher 2>/dev/null");
    return read_file(dir + "/cipher");
}

class GostEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!std::getenv(degraded_child))
            engine::create();
    }
};

}  // namespace

TEST_F(GostEngine, BindingComesUpWithAllMethods)
{
    auto& binding = engine::instance();
    EXPECT_EQ(binding.error_text(), "");
    EXPECT_NE(binding.engine(), nullptr);
    EXPECT_NE(binding.digest(), nullptr);
    EXPECT_NE(binding.mac(), nullptr);
    EXPECT_NE(binding.cipher(), nullptr);
    EXPECT_NE(binding.cnt_cipher(), nullptr);
    EXPECT_NE(runtime::security::nid_zarvo_server_auth, NID_undef);
    EXPECT_NE(runtime::security::nid_zarvo_talvid_auth, runtime::security::nid_zarvo_server_auth);
    EXPECT_STREQ(OBJ_nid2ln(runtime::security::nid_zarvo_server_auth), "TLS Zarvo Server Authentication");
    EXPECT_NE(runtime::security::nid_private_key_uuid, NID_undef);

    // An ending thread leaves no crypto-library errors behind.
    ASSERT_TRUE(runtime::runnable::exit_hook);
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    ASSERT_NE(ERR_peek_error(), 0u);
    runtime::runnable::exit_hook();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Runs the degraded case in a child whose engine directory holds no engine.
TEST(GostEngineDegraded, SetUpFailureLeavesABindingThatRefusesGost)
{
    if (std::getenv(degraded_child)) {
        engine::create();
        auto& binding = engine::instance();
        std::string text = binding.error_text();
        EXPECT_EQ(text.rfind("unable to initialize GOST engine because of ", 0), 0u) << text;
        EXPECT_NE(text.find("unable to bind GOST engine"), std::string::npos) << text;
        EXPECT_EQ(binding.digest(), nullptr);
        EXPECT_EQ(binding.cipher(), nullptr);
        try {
            runtime::hash::gost_t digest;
            FAIL() << "built a GOST digest without engine";
        } catch (const exceptions_namespace::hash_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "GOST R34.11-94 unavailable because of " + text);
        }
        cipher_t cipher;
        EXPECT_EQ(raised<exceptions_namespace::hash_exception::shell>([&] { cipher.init("key", size_t(-1), 1, 2); }),
                  "unable to initialize GOST digest");
        runtime::security::gost_signature_t key;
        EXPECT_THROW(key.generate(), exceptions_namespace::gost_key_exception::shell);
        uint32_t digest[8] = {}, r[8] = {}, s[8] = {};
        runtime::security::gost_signature_t pub;
        EXPECT_THROW(pub.parse_public("nothing"), exceptions_namespace::gost_key_exception::shell);
        try {
            runtime::security::gost_signature_t words(runtime::security::gost::gost_2001_xcurve,
                                                      runtime::security::gost::gost_2001_ycurve, "u");
            words.verify(digest, r, s);
            ADD_FAILURE() << "checked a signature without engine";
        } catch (const exceptions_namespace::gost_key_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "GOST R34.10-2001 unavailable because of " + text);
        }
        return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OPENSSL_", 8) != 0)
            env.emplace_back(*e);
    env.emplace_back(std::string(degraded_child) + "=1");
    env.emplace_back("OPENSSL_ENGINES=/nonexistent/engines");
    env.emplace_back("OPENSSL_CONF=/nonexistent/openssl.cnf");
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=GostEngineDegraded.*";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(GostEngine, DigestMatchesOpensslDgst)
{
    std::string dir = scratch_dir("gost_dgst");
    std::vector<std::string> inputs = {"abc", "message digest", ""};
    for (size_t n : {1u, 31u, 32u, 33u, 4096u, 32769u, 100000u})
        inputs.push_back(random_bytes(n, static_cast<unsigned>(n)));
    for (const auto& data : inputs) {
        write_file(dir + "/in", data);
        std::string expected = run("openssl dgst -engine gost -md_gost94 -r " + dir + "/in 2>/dev/null");
        ASSERT_GE(expected.size(), 64u);
        runtime::hash::gost_t digest(data.data(), data.size());
        EXPECT_EQ(std::string(digest.hex_digest()), expected.substr(0, 64)) << data.size() << " bytes";
        EXPECT_EQ(digest.digest_length(), 32u);
        uint8_t raw[32];
        runtime::hash::gost_t::compute(data.data(), data.size(), raw);
        EXPECT_EQ(to_hex(raw, 32), expected.substr(0, 64));
    }
    runtime::hash::gost_t streamed;
    streamed.update("mess");
    streamed.update("age digest");
    EXPECT_STREQ(streamed.finalize().hex_digest(), runtime::hash::gost_t("message digest", 14).hex_digest());
    EXPECT_STREQ(streamed.name(), "GOST-R-34.11-94");
    EXPECT_EQ(to_hex(streamed.digest32(), 32), streamed.hex_digest());
}

TEST_F(GostEngine, CipherMatchesOpensslEncBelowTheMeshingInterval)
{
    std::string dir = scratch_dir("gost_enc");
    const std::string material = "stream key material";
    for (size_t n : {1u, 7u, 8u, 9u, 100u, 1023u, 1024u}) {
        std::string plain = random_bytes(n, static_cast<unsigned>(n) + 7);
        std::string expected = openssl_gost89(dir, material, 0x01020304, 0xa0b0c0d0, plain);
        ASSERT_EQ(expected.size(), n);
        cipher_t cipher;
        cipher.init(material.data(), material.size(), 0x01020304, 0xa0b0c0d0);
        std::string out(n, '\0');
        size_t half = n / 3;
        cipher.encrypt(plain.data(), out.data(), half);  // the stream continues across calls
        cipher.encrypt(plain.data() + half, out.data() + half, n - half);
        EXPECT_EQ(to_hex(out.data(), n), to_hex(expected.data(), n)) << n << " bytes";
    }
    // Past the interval the command line meshes the key, this cipher does not.
    std::string plain = random_bytes(2048, 3);
    std::string meshed = openssl_gost89(dir, material, 5, 6, plain);
    cipher_t cipher;
    cipher.init(material.data(), material.size(), 5, 6);
    std::string out(plain.size(), '\0');
    cipher.encrypt(plain.data(), out.data(), out.size());
    EXPECT_EQ(out.substr(0, 1024), meshed.substr(0, 1024));
    EXPECT_NE(out.substr(1024), meshed.substr(1024));
}

TEST_F(GostEngine, CipherDirectionIsFixedUntilNewIv)
{
    cipher_t cipher;
    cipher.init("key", size_t(-1), 11, 22);
    std::string text = "some plain text", buf = text;
    cipher.encrypt(buf.data(), buf.data(), buf.size());  // in place
    EXPECT_NE(buf, text);
    try {
        cipher.decrypt(buf.data(), buf.data(), buf.size());
        FAIL();
    } catch (const gost_crypt_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to change initialized direction");
    }
    cipher.set_iv(11, 22);
    cipher.decrypt(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, text);
    uint32_t iv[2];
    cipher.iv(iv);
    EXPECT_EQ(iv[0], 11u);
    EXPECT_EQ(iv[1], 22u);
    cipher.decrypt(nullptr, nullptr, 0);  // nothing to do, no error

    cipher_t copy(cipher);
    cipher_t a, b;
    a.init_random_iv("key", 3);
    b.init_random_iv("key", 3);
    uint32_t iva[2], ivb[2];
    a.iv(iva);
    b.iv(ivb);
    EXPECT_FALSE(iva[0] == ivb[0] && iva[1] == ivb[1]);
}

TEST_F(GostEngine, SingleBlocksAreTheRawCipher)
{
    cipher_t cipher;
    cipher.init("key", 3, 0x11111111, 0x22222222);
    // The first CFB block of zeros is E(IV).
    uint8_t zeros[8] = {}, stream[8];
    cipher.encrypt(zeros, stream, 8);
    uint32_t iv[2] = {0x11111111, 0x22222222}, block[2], again[2];
    cipher.encrypt_block(iv, block);
    cipher.encrypt_block(iv, again);  // no chaining between blocks
    EXPECT_EQ(std::memcmp(block, stream, 8), 0);
    EXPECT_EQ(std::memcmp(block, again, 8), 0);
    EXPECT_THROW(cipher.decrypt_block(block, again), gost_crypt_exception::shell);
    cipher_t other;
    other.init("key", 3, 0, 0);
    other.decrypt_block(block, again);
    EXPECT_EQ(again[0], iv[0]);
    EXPECT_EQ(again[1], iv[1]);
}

TEST_F(GostEngine, CipherCountsWhileMonitoring)
{
    namespace stat = runtime::security::gost::stat;
    cipher_t cipher;
    cipher.init("key", 3, 1, 2);
    char buf[10] = {};
    uint64_t calls = runtime::atomic_load64(&stat::encrypt::calls), size = runtime::atomic_load64(&stat::encrypt::size);
    cipher.encrypt(buf, buf, sizeof buf);
    EXPECT_EQ(runtime::atomic_load64(&stat::encrypt::calls), calls);  // measuring is off
    runtime::monitoring::set_measuring(true);
    cipher.encrypt(buf, buf, sizeof buf);
    runtime::monitoring::set_measuring(false);
    EXPECT_EQ(runtime::atomic_load64(&stat::encrypt::calls), calls + 1);
    EXPECT_EQ(runtime::atomic_load64(&stat::encrypt::size), size + 10);
}
