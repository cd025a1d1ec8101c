#include "runtime/crypto/ssl-utils.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "runtime/text/format.hpp"

namespace runtime::ssl {
namespace {

// Source path named to the crypto library's memory functions.
constexpr const char* source_path = "libs/runtime/ssl-utils";

const char* or_default(const char* text, const char* fallback) { return text && *text ? text : fallback; }

std::string entry_text(unsigned long code, const char* function)
{
    // What the library records for callers compiled without __func__.
    if (function && std::strcmp(function, "(unknown function)") == 0)
        function = nullptr;
    return runtime::format("%s (error 0x%08lx from %s (%s))", or_default(ERR_reason_error_string(code), "unknown error"),
                           code, or_default(function, "unknown-func"), or_default(ERR_lib_error_string(code), "unknown-lib"));
}

}  // namespace

std::string errors_text()
{
    std::string text;
    const char* function = nullptr;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, &function, nullptr, nullptr)) {
        if (text.empty())
            text = entry_text(code, function);
        else
            runtime::append_because(text, entry_text(code, function).c_str());
        function = nullptr;
    }
    ERR_clear_error();
    return text.empty() ? std::string("unknown error") : text;
}

std::string error_text(unsigned long code) { return entry_text(code, ERR_func_error_string(code)); }

void release_asn1_object(ASN1_OBJECT* p) { ASN1_OBJECT_free(p); }
void release_asn1_string(ASN1_STRING* p) { ASN1_STRING_free(p); }
void release_asn1_integer(ASN1_INTEGER* p) { ASN1_INTEGER_free(p); }
void release_asn1_enumerated(ASN1_ENUMERATED* p) { ASN1_ENUMERATED_free(p); }
void release_bn(BIGNUM* p) { BN_free(p); }
void release_bio(BIO* p) { BIO_free_all(p); }
void release_ec_key(EC_KEY* p) { EC_KEY_free(p); }
void release_evp_md_ctx(EVP_MD_CTX* p) { EVP_MD_CTX_free(p); }
void release_evp_pkey(EVP_PKEY* p) { EVP_PKEY_free(p); }
void release_evp_pkey_ctx(EVP_PKEY_CTX* p) { EVP_PKEY_CTX_free(p); }
void release_x509(X509* p) { X509_free(p); }
void release_x509_extension(X509_EXTENSION* p) { X509_EXTENSION_free(p); }
void release_x509_name(X509_NAME* p) { X509_NAME_free(p); }
void release_x509_req(X509_REQ* p) { X509_REQ_free(p); }
void release_rsa(RSA* p) { RSA_free(p); }
void release_evp_cipher_ctx(EVP_CIPHER_CTX* p) { EVP_CIPHER_CTX_free(p); }
void release_evp_md_meth(EVP_MD* p) { EVP_MD_meth_free(p); }
void release_evp_cipher_meth(EVP_CIPHER* p) { EVP_CIPHER_meth_free(p); }
void release_hmac_ctx(HMAC_CTX* p) { HMAC_CTX_free(p); }

void openssl_free(void* p) { CRYPTO_free(p, source_path, __LINE__); }

bool add_ext(X509* cert, int nid, const char* value, X509* issuer)
{
    if (!cert || !value)
        return false;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext)
        return false;
    return X509_add_ext(cert, ext.get(), -1) == 1;
}

bool rand_ready() { return RAND_status() == 1; }

}  // namespace runtime::ssl
