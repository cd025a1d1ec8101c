#pragma once
// Digests (MD5, SHA-1, SHA-2) and keyed MACs (HMAC-MD5, HMAC-SHA256) over the
// crypto library's EVP layer, with a strict finalized state, a cached
// lower-case hex form and per-kind usage statistics.
//
//   runtime::hash::md5_t md5;
//   md5.update(data);
//   const char* hex = md5.finalize().hex_digest();
//
// A further kind joins by deriving from iface_t with an init function that
// calls set_method with its method, engine and counters.

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::hash {

// Process-wide usage counters of one kind, added atomically.
struct counters_t {
    uint64_t calls = 0;
    uint64_t size = 0;
    uint64_t time = 0;  // thread CPU ticks
};

namespace stat {
extern counters_t md5, sha1, sha224, sha256, sha384, sha512, hmac_md5, hmac_sha256;
}

// Read side of any digest or MAC.
class if_digest_t {
public:
    virtual ~if_digest_t() = default;
    // Lower-case hex text, twice digest_length() characters, NUL-terminated.
    virtual const char* hex_digest() const = 0;
    virtual const unsigned char* raw_digest() const = 0;
    virtual unsigned int digest_length() const = 0;
    // Short object name of the digest, or "unknown".
    virtual const char* name() const = 0;
};

// Whether `hex` equals the object's hex text, compared in constant time: the
// form in which received digests and MACs that authenticate are checked.
bool matches_hex(const if_digest_t& digest, const runtime::lstr_t& hex);

// Digest object: open after construction or reset(), finalized by finalize().
// Not shared between threads.
class iface_t : public if_digest_t {
public:
    struct impl;
    using init_fn = void (*)(iface_t*);

    explicit iface_t(init_fn init);
    iface_t(const iface_t& other);
    iface_t& operator=(const iface_t& other);
    ~iface_t() override;

    void update(const runtime::lstr_t& data);
    // Feeds the whole content of the file, in 32,768-byte blocks.
    iface_t& update_from_file(const char* path);
    iface_t& finalize();
    // Discards all data and any digest; the kind stays.
    iface_t& reset();

    // Valid only after finalize(); they raise otherwise.
    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override;
    unsigned int digest_length() const override;
    const char* name() const override;

    // For init functions: the kind's method, engine (null for built-in
    // methods) and statistics.
    void set_method(const EVP_MD* method, ENGINE* engine, counters_t* counters);

private:
    void feed(const void* data, size_t length);
    impl* impl_;
};

class md5_t : public iface_t {
public:
    md5_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};
class sha1_t : public iface_t {
public:
    sha1_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};
class sha224_t : public iface_t {
public:
    sha224_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};
class sha256_t : public iface_t {
public:
    sha256_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};
class sha384_t : public iface_t {
public:
    sha384_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};
class sha512_t : public iface_t {
public:
    sha512_t() : iface_t(&init) {}
    static void init(iface_t* digest);
};

}  // namespace runtime::hash

namespace runtime {

// Keyed MAC: keyed once at construction; after a finalize the next update or
// compute starts a new MAC under the same key. Lengths of all ones (the
// largest size_t) mean a NUL-terminated text.
class if_hmac_t : public hash::if_digest_t {
public:
    struct impl;

    if_hmac_t(const if_hmac_t&) = delete;
    if_hmac_t& operator=(const if_hmac_t&) = delete;
    ~if_hmac_t() override;

    void set_key(const EVP_MD* method, const void* key, size_t key_length);
    void update(const void* data, size_t length);
    if_hmac_t& compute(const void* data, size_t length);
    if_hmac_t& finalize();
    if_hmac_t& restart();

    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override;
    unsigned int digest_length() const override;  // 0 before the first finalize
    const char* name() const override;

protected:
    explicit if_hmac_t(hash::counters_t* counters);

private:
    impl* impl_;
};

class hmac_md5_t : public if_hmac_t {
public:
    hmac_md5_t(const void* key, size_t key_length);
};

class hmac_sha256_t : public if_hmac_t {
public:
    hmac_sha256_t(const void* key, size_t key_length);
};

// `out` = the lower-case hex HMAC-SHA256 of `data` under `key`; an empty key
// raises hash_exception.
void hmac_sha256_hex(std::string& out, const runtime::lstr_t& data, const runtime::lstr_t& key);

}  // namespace runtime
