#include "runtime/crypto/gost_cipher.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash_gost.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/system/random.hpp"

using runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception;

namespace runtime::security::gost::stat {
namespace encrypt {
uint64_t calls = 0, size = 0, time = 0;
}
namespace decrypt {
uint64_t calls = 0, size = 0, time = 0;
}
}  // namespace runtime::security::gost::stat

namespace runtime::gost {

struct cipher_t::state_t {
    EVP_CIPHER_CTX* ctx = nullptr;
    EVP_CIPHER_CTX* block_ctx = nullptr;  // CBC with a zero IV: one raw block per call
    int block_direction = -1;
    int direction = -1;  // -1 not fixed, 1 encrypt, 0 decrypt
    uint8_t iv[8] = {};
    uint8_t key[64] = {};

    state_t() : ctx(EVP_CIPHER_CTX_new()), block_ctx(EVP_CIPHER_CTX_new())
    {
        if (!ctx || !block_ctx) {
            release();
            gost_crypt_exception::raise("unable to initialize GOST cipher");
        }
    }
    ~state_t()
    {
        release();
        OPENSSL_cleanse(key, sizeof key);
    }
    void release()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_CTX_free(block_ctx);
        ctx = block_ctx = nullptr;
    }
};

namespace {

void put_le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Initialises `ctx` for `method` with the system's parameters, key and IV.
bool init_context(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* method, const uint8_t* key, const uint8_t* iv,
                  int direction)
{
    auto& binding = engine::instance();
    return method && EVP_CipherInit_ex(ctx, method, binding.engine(), nullptr, nullptr, direction) &&
           engine::impl_t::set_params(ctx) && EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, direction) &&
           EVP_CIPHER_CTX_set_padding(ctx, 0);
}

const char* verb(int direction) { return direction ? "encrypt" : "decrypt"; }

}  // namespace

cipher_t::cipher_t() = default;
cipher_t::~cipher_t() = default;

cipher_t::cipher_t(const cipher_t& other)
{
    *this = other;
}

cipher_t& cipher_t::operator=(const cipher_t& other)
{
    if (this == &other)
        return *this;
    if (!other.state_) {
        state_.reset();
        return *this;
    }
    if (!state_)
        state_ = std::make_unique<state_t>();
    std::memcpy(state_->iv, other.state_->iv, sizeof state_->iv);
    std::memcpy(state_->key, other.state_->key, sizeof state_->key);
    state_->direction = other.state_->direction;
    reinit();
    return *this;
}

cipher_t::state_t& cipher_t::state() const
{
    if (!state_)
        gost_crypt_exception::raise("GOST cipher is not initialized");
    return *state_;
}

namespace {

// The key is the GOST R 34.11-94 digest of the material, with the cipher's
// own failure texts.
void derive_key(const void* material, size_t length, unsigned char* key)
{
    auto& binding = gost::engine::instance();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || !binding.digest() || EVP_DigestInit_ex(context.get(), binding.digest(), binding.engine()) != 1)
        exceptions_namespace::hash_exception::raise("unable to initialize GOST digest");
    if (EVP_DigestUpdate(context.get(), material, length) != 1)
        exceptions_namespace::hash_exception::raise("unable to update GOST digest");
    unsigned int size = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 32)
        exceptions_namespace::hash_exception::raise("unable to finalize GOST digest");
    std::memcpy(key, digest, 32);
    OPENSSL_cleanse(digest, sizeof digest);
}

}  // namespace

void cipher_t::init(const void* material, size_t length, uint32_t iv0, uint32_t iv1)
{
    if (length == static_cast<size_t>(-1))
        length = std::strlen(static_cast<const char*>(material));
    if (!state_)
        state_ = std::make_unique<state_t>();
    derive_key(material, length, state_->key);
    put_le(state_->iv, iv0);
    put_le(state_->iv + 4, iv1);
    state_->direction = -1;
    state_->block_direction = -1;
    reinit();
}

void cipher_t::init_random_iv(const void* material, size_t length)
{
    uint32_t iv0 = random::next_u32();
    uint32_t iv1 = random::next_u32();
    init(material, length, iv0, iv1);
}

void cipher_t::iv(uint32_t* out) const
{
    out[0] = get_le(state().iv);
    out[1] = get_le(state().iv + 4);
}

void cipher_t::set_iv(const uint32_t* words) { set_iv(words[0], words[1]); }

void cipher_t::set_iv(uint32_t iv0, uint32_t iv1)
{
    state_t& s = state();
    put_le(s.iv, iv0);
    put_le(s.iv + 4, iv1);
    s.direction = -1;
    reinit();
}

void cipher_t::reinit()
{
    state_t& s = *state_;
    EVP_CIPHER_CTX_reset(s.ctx);
    if (s.direction >= 0 && !init_context(s.ctx, engine::instance().cipher(), s.key, s.iv, s.direction))
        gost_crypt_exception::raise("unable to initialize GOST cipher");
}

void cipher_t::fix_direction(int direction)
{
    state_t& s = state();
    if (s.direction == direction)
        return;
    if (s.direction >= 0)
        gost_crypt_exception::raise("unable to change initialized direction");
    s.direction = direction;
    try {
        reinit();
    } catch (...) {
        s.direction = -1;
        throw;
    }
}

void cipher_t::process(int direction, const void* in, void* out, size_t length)
{
    fix_direction(direction);
    namespace stat = security::gost::stat;
    monitoring::scope_t scope(direction ? &stat::encrypt::time : &stat::decrypt::time);
    if (scope.active) {
        atomic_inc64(direction ? &stat::encrypt::calls : &stat::decrypt::calls);
        atomic_add64(direction ? &stat::encrypt::size : &stat::decrypt::size, length);
    }
    auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    while (length) {
        int chunk = length > size_t(INT_MAX) ? INT_MAX : static_cast<int>(length);
        int done = 0;
        if (!EVP_CipherUpdate(state_->ctx, dst, &done, src, chunk))
            gost_crypt_exception::raise("unable to %s data block", verb(direction));
        if (done != chunk)
            gost_crypt_exception::raise("invalid %sed data block length", verb(direction));
        src += chunk;
        dst += chunk;
        length -= static_cast<size_t>(chunk);
    }
}

void cipher_t::encrypt(const void* in, void* out, size_t length) { process(1, in, out, length); }
void cipher_t::decrypt(const void* in, void* out, size_t length) { process(0, in, out, length); }

void cipher_t::block(int direction, const uint32_t* in, uint32_t* out)
{
    fix_direction(direction);
    state_t& s = *state_;
    static const uint8_t zero_iv[8] = {};
    bool ready = s.block_direction == direction
                     ? EVP_CipherInit_ex(s.block_ctx, nullptr, nullptr, s.key, zero_iv, direction)
                     : init_context(s.block_ctx, engine::instance().block_cipher(), s.key, zero_iv, direction);
    if (!ready) {
        s.block_direction = -1;
        gost_crypt_exception::raise("unable to initialize GOST cipher");
    }
    s.block_direction = direction;
    uint8_t src[8], dst[8];
    put_le(src, in[0]);
    put_le(src + 4, in[1]);
    int done = 0;
    if (!EVP_CipherUpdate(s.block_ctx, dst, &done, src, 8))
        gost_crypt_exception::raise("unable to %s data block", verb(direction));
    if (done != 8)
        gost_crypt_exception::raise("invalid %sed data block length", verb(direction));
    out[0] = get_le(dst);
    out[1] = get_le(dst + 4);
}

void cipher_t::encrypt_block(const uint32_t* in, uint32_t* out) { block(1, in, out); }
void cipher_t::decrypt_block(const uint32_t* in, uint32_t* out) { block(0, in, out); }

}  // namespace runtime::gost
