#include "runtime/crypto/aes.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "runtime/threads/atomic.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using runtime::security::aes::exceptions_namespace::crypt_exception;
using ::exceptions_namespace::hash_exception;

namespace runtime::security::aes {

namespace stat {
namespace encrypt {
uint64_t calls, size, time;
}
namespace decrypt {
uint64_t calls, size, time;
}
}  // namespace stat

namespace {
constexpr int32_t unset = -1, decrypting = 0, encrypting = 1;
}

struct cipher_t::impl {
    ssl::cipher_ctx_ptr context;
    int32_t direction = unset;
    unsigned char iv[12] = {};
    unsigned char key[64] = {};
    bool streamed = false;  // data has gone through the current stream

    impl()
    {
        context.reset(EVP_CIPHER_CTX_new());
        if (!context)
            crypt_exception::raise("unable to initialize AES-256-GCM cipher");
    }

    ~impl() { OPENSSL_cleanse(key, sizeof key); }

    void init()
    {
        if (EVP_CIPHER_CTX_reset(context.get()) != 1)
            init_failed();
        streamed = false;
        if (direction == unset)
            return;
        if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, iv, direction) != 1)
            init_failed();
    }

    [[noreturn]] static void init_failed()
    {
        ERR_clear_error();
        crypt_exception::raise("unable to initialize AES-256-GCM cipher");
    }

    void refuse_restart() const
    {
        if (direction == encrypting && streamed)
            crypt_exception::raise("unable to restart encryption with the same key and IV");
    }

    void copy_from(const impl& other)
    {
        other.refuse_restart();
        direction = other.direction;
        std::memcpy(iv, other.iv, sizeof iv);
        std::memcpy(key, other.key, sizeof key);
        init();
    }

    void run(const void* in, void* out, int length, int32_t wanted)
    {
        const bool enc = wanted == encrypting;
        const char* verb = enc ? "encrypt" : "decrypt";
        monitoring::scope_t scope(enc ? &stat::encrypt::time : &stat::decrypt::time);
        if (scope.active) {
            atomic_inc64(enc ? &stat::encrypt::calls : &stat::decrypt::calls);
            if (length > 0)
                atomic_add64(enc ? &stat::encrypt::size : &stat::decrypt::size, static_cast<uint64_t>(length));
        }
        if (direction == unset) {
            direction = wanted;
            init();
        } else if (direction != wanted) {
            crypt_exception::raise("unable to change initialized direction");
        }
        if (length < 0)
            crypt_exception::raise("invalid %sed data block length", verb);
        if (length == 0)
            return;
        int produced = 0;
        if (EVP_CipherUpdate(context.get(), static_cast<unsigned char*>(out), &produced,
                             static_cast<const unsigned char*>(in), length) != 1) {
            ERR_clear_error();
            crypt_exception::raise("unable to %s data block", verb);
        }
        streamed = true;
        if (produced != length)
            crypt_exception::raise("invalid %sed data block length", verb);
    }
};

cipher_t::cipher_t(const runtime::lstr_t& secret, uint32_t a, uint32_t b) : impl_(new impl)
{
    try {
        const size_t length = secret.len == 0xFFFFFFFFu ? safe_strlen(secret.ptr) : secret.len;
        ssl::md_ctx_ptr md(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
            ERR_clear_error();
            hash_exception::raise("unable to initialize SHA-256 digest");
        }
        if (EVP_DigestUpdate(md.get(), secret.ptr, length) != 1) {
            ERR_clear_error();
            hash_exception::raise("unable to update SHA-256 digest");
        }
        if (EVP_DigestFinal_ex(md.get(), impl_->key, nullptr) != 1) {
            ERR_clear_error();
            hash_exception::raise("unable to finalize SHA-256 digest");
        }
        const uint32_t words[3] = {a, b, a ^ b};
        std::memcpy(impl_->iv, words, sizeof words);
        impl_->init();
    } catch (...) {
        delete impl_;
        throw;
    }
}

cipher_t::cipher_t(const unsigned char (&key)[32], const unsigned char (&iv)[12]) : impl_(new impl)
{
    std::memcpy(impl_->key, key, sizeof key);
    std::memcpy(impl_->iv, iv, sizeof iv);
}

cipher_t::cipher_t(const cipher_t& other) : impl_(new impl)
{
    try {
        impl_->copy_from(*other.impl_);
    } catch (...) {
        delete impl_;
        throw;
    }
}

cipher_t& cipher_t::operator=(const cipher_t& other)
{
    if (this != &other)
        impl_->copy_from(*other.impl_);
    return *this;
}

cipher_t::cipher_t(cipher_t&& other) : impl_(new impl) { std::swap(impl_, other.impl_); }

cipher_t& cipher_t::operator=(cipher_t&& other)
{
    if (this != &other) {
        impl* fresh = new impl;
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = fresh;
    }
    return *this;
}

cipher_t::~cipher_t() { delete impl_; }

void cipher_t::reset()
{
    impl_->refuse_restart();
    impl_->init();
}

void cipher_t::encrypt(const void* in, void* out, int length) { impl_->run(in, out, length, encrypting); }

void cipher_t::decrypt(const void* in, void* out, int length) { impl_->run(in, out, length, decrypting); }

}  // namespace runtime::security::aes
