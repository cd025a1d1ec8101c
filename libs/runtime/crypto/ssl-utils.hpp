#pragma once
// Small utilities shared by all code that talks to the crypto library: the text
// of the thread's error queue, one release function per owned object type (the
// deleters of the owning pointers below), extension building and freeing.

#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace runtime::ssl {

// Drains the calling thread's error queue, oldest entry first, into one text
// with the entries joined by " because of "; "unknown error" when it is empty.
std::string errors_text();

// "<reason> (error 0x<8 hex> from <function> (<library>))" for one code.
std::string error_text(unsigned long code);

// Release functions: each accepts a null pointer.
void release_asn1_object(ASN1_OBJECT* p);
void release_asn1_string(ASN1_STRING* p);
void release_asn1_integer(ASN1_INTEGER* p);
void release_asn1_enumerated(ASN1_ENUMERATED* p);
void release_bn(BIGNUM* p);
void release_bio(BIO* p);  // the whole chain
void release_ec_key(EC_KEY* p);
void release_evp_md_ctx(EVP_MD_CTX* p);
void release_evp_pkey(EVP_PKEY* p);
void release_evp_pkey_ctx(EVP_PKEY_CTX* p);
void release_x509(X509* p);
void release_x509_extension(X509_EXTENSION* p);
void release_x509_name(X509_NAME* p);
void release_x509_req(X509_REQ* p);
void release_rsa(RSA* p);
void release_evp_cipher_ctx(EVP_CIPHER_CTX* p);
void release_evp_md_meth(EVP_MD* p);
void release_evp_cipher_meth(EVP_CIPHER* p);
void release_hmac_ctx(HMAC_CTX* p);

// Frees memory that the crypto library allocated (one-line names, decimal texts).
void openssl_free(void* p);

// Builds the extension `nid` from its configuration text with `issuer` (the
// certificate itself when null) as issuer and `cert` as subject, and appends
// it to the certificate's extensions. False on any failure, without exception.
bool add_ext(X509* cert, int nid, const char* value, X509* issuer);

// Whether the crypto library's random generator is seeded.
bool rand_ready();

template <auto Release>
struct releaser_t {
    template <class T>
    void operator()(T* p) const { Release(p); }
};

// Owning pointer whose deleter is one of the release functions above.
template <class T, auto Release>
using owned_t = std::unique_ptr<T, releaser_t<Release>>;

using bn_ptr = owned_t<BIGNUM, release_bn>;
using bio_ptr = owned_t<BIO, release_bio>;
using md_ctx_ptr = owned_t<EVP_MD_CTX, release_evp_md_ctx>;
using cipher_ctx_ptr = owned_t<EVP_CIPHER_CTX, release_evp_cipher_ctx>;
using hmac_ctx_ptr = owned_t<HMAC_CTX, release_hmac_ctx>;
using x509_extension_ptr = owned_t<X509_EXTENSION, release_x509_extension>;

// Clears a buffer of key material with OPENSSL_cleanse on every way out of
// its scope, errors included (a plain fill of bytes that are never read again
// may be optimised away).
class cleanse_guard_t {
public:
    cleanse_guard_t(void* bytes, size_t size) : bytes_(bytes), size_(size) {}
    ~cleanse_guard_t() { OPENSSL_cleanse(bytes_, size_); }
    cleanse_guard_t(const cleanse_guard_t&) = delete;
    cleanse_guard_t& operator=(const cleanse_guard_t&) = delete;

private:
    void* bytes_;
    size_t size_;
};

}  // namespace runtime::ssl
