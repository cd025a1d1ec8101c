// Key material is cleared when its holder lets it go, on error paths too.
// Two probes: this executable's own operator delete searches every block it
// is given back for the secret before the block goes to malloc, and key
// holders built in storage the test owns are read after their destructor.
// A plain fill of bytes that are never read again may be optimised away;
// either probe then finds the key.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "runtime/crypto/aes.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/hash_gost.hpp"
#include "runtime/errors/exceptions.hpp"
#include "temp_dir.hpp"

using runtime::security::gost_signature_t;

namespace {

// The bytes looked for while a watch is armed, and the blocks found with them.
thread_local const void* watched = nullptr;
thread_local size_t watched_size = 0;
thread_local int blocks_with_secret = 0;

void* allocate(size_t size)
{
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocate_nothrow(size_t size) noexcept { return std::malloc(size ? size : 1); }

void release(void* p, size_t size) noexcept
{
    if (p && watched) {
        const size_t n = size ? size : malloc_usable_size(p);
        if (memmem(p, n, watched, watched_size))
            ++blocks_with_secret;
    }
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { release(p, 0); }
void operator delete[](void* p) noexcept { release(p, 0); }
void operator delete(void* p, size_t size) noexcept { release(p, size); }
void operator delete[](void* p, size_t size) noexcept { release(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, 0); }

namespace {

// Runs `action` with the watch armed on `secret`; the number of blocks given
// back during it that still held the secret.
int freed_blocks_holding(const std::string& secret, const std::function<void()>& action)
{
    blocks_with_secret = 0;
    watched = secret.data();
    watched_size = secret.size();
    try {
        action();
    } catch (...) {
        watched = nullptr;
        throw;
    }
    watched = nullptr;
    return blocks_with_secret;
}

std::string bytes_of(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string sha256_of(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return bytes_of(digest, sizeof digest);
}

std::string gost_digest_of(const std::string& text)
{
    unsigned char digest[32];
    runtime::hash::gost_t::compute(text.data(), text.size(), digest);
    return bytes_of(digest, sizeof digest);
}

// The private number of a key as its files write it.
std::string private_hex(const gost_signature_t& key)
{
    std::string hex;
    gost_signature_t::append_words(hex, key.d());
    return hex;
}

class KeyCleansing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime::gost::engine::create(); }
    void SetUp() override { key.generate(); }
    gost_signature_t key;
    temp_dir_t dir;
};

}  // namespace

TEST_F(KeyCleansing, FreedBlocksNoLongerHoldTheKey)
{
    const std::string d = private_hex(key);
    const std::string plain = dir / "plain.key", packed = dir / "packed.key", broken = dir / "broken.key";
    key.save_private(plain.c_str(), true);
    key.save_private(packed.c_str(), false);
    std::string text;
    key.private_text(text);
    text[text.find(d) - 1] = ' ';  // the line break before the number: refused after reading
    put_file(broken, text);
    const unsigned char raw_key[32] = {0x5e, 0xc2, 0x37, 0x91, 0x0a, 0xfe, 0x44, 0x19, 0x83, 0x6d, 0xb0,
                                       0x2c, 0x71, 0xe8, 0x0f, 0x9a, 0x33, 0xd4, 0x58, 0xa6, 0x1b, 0xc9,
                                       0x7e, 0x02, 0xf5, 0x60, 0x8b, 0x3e, 0xa1, 0x47, 0xdc, 0x95};
    const unsigned char iv[12] = {};
    const std::string aes_secret = "station password", gost_material = "session material";

    struct case_t {
        const char* name;
        std::string secret;
        std::function<void()> action;
    };
    const case_t cases[] = {
        {"load_private, plain file", d, [&] { gost_signature_t().load_private(plain.c_str()); }},
        {"load_private, compressed file", d, [&] { gost_signature_t().load_private(packed.c_str()); }},
        {"load_private, refused file", d,
         [&] {
             EXPECT_THROW(gost_signature_t().load_private(broken.c_str()),
                          exceptions_namespace::gost_key_exception::shell);
         }},
        {"save_private, plain", d, [&] { key.save_private((dir / "saved-plain.key").c_str(), true); }},
        {"save_private, compressed", d, [&] { key.save_private((dir / "saved-packed.key").c_str(), false); }},
        {"AES key given as bytes", bytes_of(raw_key, 32),
         [&] { runtime::security::aes::cipher_t cipher(raw_key, iv); }},
        {"AES key replaced by a move", bytes_of(raw_key, 32),
         [&] {
             runtime::security::aes::cipher_t cipher(raw_key, iv);
             cipher = runtime::security::aes::cipher_t(runtime::lstr_t("other"), 1, 2);
         }},
        {"AES key from a secret text", sha256_of(aes_secret),
         [&] { runtime::security::aes::cipher_t cipher(runtime::lstr_t(aes_secret), 1, 2); }},
        {"GOST cipher key", gost_digest_of(gost_material),
         [&] {
             runtime::gost::cipher_t cipher;
             cipher.init(gost_material.data(), gost_material.size(), 1, 2);
         }},
    };
    // The probe itself: a block given back uncleared is found.
    EXPECT_EQ(freed_blocks_holding(d, [&] { std::string copy = "copy of " + d; }), 1);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(freed_blocks_holding(c.secret, c.action), 0);
    }
}

// The private number lives inside the signature object: its destructor clears
// it, as do clear() and reading a public key over it.
TEST_F(KeyCleansing, SignatureObjectsClearThePrivateNumber)
{
    const std::string d = bytes_of(key.d(), 32);
    ASSERT_NE(d, std::string(32, '\0'));
    std::string text;
    key.public_text(text);
    struct case_t {
        const char* name;
        std::function<void(gost_signature_t*)> end;
    };
    const case_t cases[] = {
        {"destructor", [](gost_signature_t* k) { k->~gost_signature_t(); }},
        {"clear", [](gost_signature_t* k) { k->clear(); k->~gost_signature_t(); }},
        {"public key read over it", [&](gost_signature_t* k) { k->parse_public(text); k->~gost_signature_t(); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(gost_signature_t) unsigned char storage[sizeof(gost_signature_t)];
        auto* held = new (storage) gost_signature_t(key);
        const size_t at = static_cast<size_t>(reinterpret_cast<const unsigned char*>(held->d()) - storage);
        ASSERT_EQ(bytes_of(storage + at, 32), d);
        c.end(held);
        EXPECT_EQ(bytes_of(storage + at, 32), std::string(32, '\0'));
    }
}

TEST(StreamKey, DestructorClearsTheBytes)
{
    alignas(runtime::security::signature::stream_key_t) unsigned char storage[sizeof(
        runtime::security::signature::stream_key_t)];
    auto* held = new (storage) runtime::security::signature::stream_key_t;
    std::memset(held->bytes, 0x6b, sizeof held->bytes);
    held->~stream_key_t();
    EXPECT_EQ(bytes_of(storage, sizeof storage), std::string(sizeof storage, '\0'));
}
