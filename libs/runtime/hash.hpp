#pragma once
// INTERIM (replaced by the digest and MAC objects when they land): the digest
// interface with MD5, and HMAC-MD5, reduced to what the GOST code needs.
// The GOST digest kind plugs in through `iface_t(init)` and `iface_t::set_method`.
// No statistics are counted here.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>

#include "runtime/lstr.hpp"

namespace runtime::hash {

// Process-wide usage counters of one kind.
struct counters_t {
    uint64_t calls = 0;
    uint64_t size = 0;
    uint64_t time = 0;  // thread CPU ticks
};

class if_digest_t {
public:
    virtual ~if_digest_t() = default;
    virtual const char* hex_digest() const = 0;
    virtual const unsigned char* raw_digest() const = 0;
    virtual unsigned int digest_length() const = 0;
    virtual const char* name() const = 0;
};

class iface_t : public if_digest_t {
public:
    struct impl;
    explicit iface_t(void (*init)(iface_t*));
    iface_t(const iface_t& other);
    iface_t& operator=(const iface_t& other);
    ~iface_t() override;

    void update(const lstr_t& data);
    iface_t& update_from_file(const char* path);
    iface_t& finalize();
    iface_t& reset();

    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override;
    unsigned int digest_length() const override;
    const char* name() const override;

    // For init functions: the kind's method, engine and statistics.
    void set_method(const EVP_MD* md, ENGINE* engine, counters_t* counters);

private:
    void init_context();
    impl* impl_;
};

class md5_t : public iface_t {
public:
    md5_t() : iface_t(&init) {}
    static void init(iface_t* self);
};

}  // namespace runtime::hash

namespace runtime {

class if_hmac_t : public hash::if_digest_t {
public:
    if_hmac_t();
    ~if_hmac_t() override;
    if_hmac_t(const if_hmac_t&) = delete;
    if_hmac_t& operator=(const if_hmac_t&) = delete;

    void set_key(const EVP_MD* md, const void* key, size_t length);
    void update(const void* data, size_t length);
    if_hmac_t& compute(const void* data, size_t length);
    if_hmac_t& finalize();
    void restart();

    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override;
    unsigned int digest_length() const override { return length_; }
    const char* name() const override;

private:
    HMAC_CTX* ctx_ = nullptr;
    unsigned int length_ = 0;
    unsigned char mac_[EVP_MAX_MD_SIZE] = {};
    mutable char hex_[2 * EVP_MAX_MD_SIZE + 4] = {};
};

class hmac_md5_t : public if_hmac_t {
public:
    hmac_md5_t(const void* key, size_t key_length) { set_key(EVP_md5(), key, key_length); }
};

}  // namespace runtime
