// INTERIM: see ssl-utils.hpp.
#include "runtime/ssl-utils.hpp"

#include <openssl/err.h>

#include <cstdio>

namespace runtime::ssl {

std::string errors_text()
{
    std::string text;
    unsigned long code;
    const char* file = nullptr;
    int line = 0;
    while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        if (!text.empty())
            text += " because of ";
        const char* reason = ERR_reason_error_string(code);
        const char* lib = ERR_lib_error_string(code);
        char hex[24];
        std::snprintf(hex, sizeof hex, "%08lx", code);
        text += reason && *reason ? reason : "unknown error";
        text += " (error 0x";
        text += hex;
        text += " from unknown-func (";
        text += lib && *lib ? lib : "unknown-lib";
        text += "))";
    }
    return text.empty() ? std::string("unknown error") : text;
}

void release_asn1_object(ASN1_OBJECT* p) { ASN1_OBJECT_free(p); }
void release_asn1_string(ASN1_STRING* p) { ASN1_STRING_free(p); }
void release_asn1_integer(ASN1_INTEGER* p) { ASN1_INTEGER_free(p); }
void release_bn(BIGNUM* p) { BN_free(p); }
void release_bio(BIO* p) { BIO_free_all(p); }
void release_ec_key(EC_KEY* p) { EC_KEY_free(p); }
void release_evp_md_ctx(EVP_MD_CTX* p) { EVP_MD_CTX_free(p); }
void release_evp_pkey(EVP_PKEY* p) { EVP_PKEY_free(p); }
void release_evp_pkey_ctx(EVP_PKEY_CTX* p) { EVP_PKEY_CTX_free(p); }
void release_evp_cipher_ctx(EVP_CIPHER_CTX* p) { EVP_CIPHER_CTX_free(p); }
void release_x509(X509* p) { X509_free(p); }
void release_x509_extension(X509_EXTENSION* p) { X509_EXTENSION_free(p); }
void release_x509_name(X509_NAME* p) { X509_NAME_free(p); }
void release_x509_req(X509_REQ* p) { X509_REQ_free(p); }

void openssl_free(void* p) { CRYPTO_free(p, "libs/runtime/ssl-utils", 0); }

bool add_ext(X509* cert, int nid, const char* value, X509* issuer)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace runtime::ssl
