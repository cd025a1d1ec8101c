#pragma once
// runtime::security::gost_signature_t: a GOST R 34.10-2001 key (key pair or
// public key) on the system's curve, named by a UUID text; its key text files,
// the signing and checking of 32-byte GOST R 34.11-94 digests and the
// 108-byte signature trailer. Numbers are 8 unsigned 32-bit words, least
// significant word first. Used by one thread at a time.

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/crypto/ssl-utils.hpp"

namespace runtime::security {

class gost_certificate_t;

namespace gost {
namespace stat {
// Counted while monitoring is on: calls and thread CPU ticks.
namespace key {
extern uint64_t calls, time;  // generation
}
namespace sign {
extern uint64_t calls, time;
}
namespace check {
extern uint64_t calls, time;
}
}  // namespace stat

// The curve (id-GostR3410-2001-CryptoPro-A-ParamSet): y^2 = x^3 - 3x + b mod p,
// base point (x, y) of order q.
extern const uint32_t gost_2001_pcurve[8];
extern const uint32_t gost_2001_qcurve[8];
extern const uint32_t gost_2001_xcurve[8];
extern const uint32_t gost_2001_ycurve[8];
extern const uint32_t gost_2001_bcurve[8];
}  // namespace gost

using evp_pkey_ptr = ssl::owned_t<EVP_PKEY, ssl::release_evp_pkey>;

// A GOST R 34.10-2001 crypto-library key holding a copy of `ec`.
evp_pkey_ptr make_evp_pkey(const EC_KEY* ec);

class gost_signature_t {
public:
    enum kind_t : int32_t {
        kind_none = 0,
        kind_public = 1,  // from a public key file or a certificate
        kind_words = 2,   // given by coordinates, or the short private form (no EC key)
        kind_pair = 3,    // generated, or the long private form
    };

    gost_signature_t() = default;
    gost_signature_t(const gost_signature_t& other);
    gost_signature_t& operator=(const gost_signature_t& other);
    ~gost_signature_t();

    explicit gost_signature_t(const gost_certificate_t& cert);
    gost_signature_t(const uint32_t* x, const uint32_t* y, const char* uuid = nullptr);
    gost_signature_t(const uint32_t* x, const uint32_t* y, const std::string& uuid);

    int generate();

    void load_private(const char* path);
    void parse_private(const lstr_t& text);
    void load_public(const char* path);
    void parse_public(const lstr_t& text);
    // Private key files are written 0600 and, unless `plain`, gzip-compressed.
    void save_private(const char* path, bool plain) const;
    void save_public(const char* path) const;
    void private_text(std::string& out) const;
    void public_text(std::string& out) const;

    int sign(const uint32_t* digest, uint32_t* r, uint32_t* s);
    // 0 valid, 1 not valid.
    int verify(const uint32_t* digest, const uint32_t* r, const uint32_t* s) const;

    // Data ending in a signature trailer: 0 valid, 1 no well-formed trailer,
    // 2 digest mismatch, 3 signature invalid.
    int verify_signed(const void* data, size_t length) const;
    int verify_signed_file(const char* path) const;
    void sign_file(const char* path);

    bool public_equals(const gost_signature_t& other) const;
    void clear();
    void set_digest(const void* data, size_t length);
    std::string signature() const;  // r then s, 32 big-endian bytes each
    void set_signature(const lstr_t& bytes);
    static void parse_words(const lstr_t& hex, uint32_t* out);
    static void append_words(std::string& out, const uint32_t* words);
    void source_text(const char* path) const;

    void make_ec();
    const EC_KEY* ec_key() const { return ec_; }
    // The crypto-library form of this key (built once, shared).
    EVP_PKEY* evp_pkey() const;
    int kind() const { return kind_; }
    bool is_pub() const { return kind_ == kind_public; }
    const std::string& uuid() const { return uuid_; }
    const uint32_t* d() const { return d_; }
    const uint32_t* x() const { return x_; }
    const uint32_t* y() const { return y_; }
    const uint32_t* digest() const { return digest_; }
    const uint32_t* r() const { return r_; }
    const uint32_t* s() const { return s_; }

private:
    void set_ec_from_words();
    void words_from_ec();
    void ensure_ec();
    void adopt(EC_KEY* ec);

    EC_KEY* ec_ = nullptr;
    std::string uuid_;
    uint32_t d_[8] = {};
    uint32_t x_[8] = {};
    uint32_t y_[8] = {};
    uint32_t digest_[8] = {};
    uint32_t r_[8] = {};
    uint32_t s_[8] = {};
    int32_t kind_ = kind_none;
    mutable EVP_PKEY* pkey_ = nullptr;
};

}  // namespace runtime::security
