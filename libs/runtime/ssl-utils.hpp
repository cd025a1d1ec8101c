#pragma once
// INTERIM (replaced by the crypto-library utilities when they land): the
// error-queue text and the release functions used as deleters of owned
// crypto-library objects.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace runtime::ssl {

// Drains the calling thread's error queue, oldest first, entries joined by
// " because of "; "unknown error" when the queue is empty.
std::string errors_text();

void release_asn1_object(ASN1_OBJECT* p);
void release_asn1_string(ASN1_STRING* p);
void release_asn1_integer(ASN1_INTEGER* p);
void release_bn(BIGNUM* p);
void release_bio(BIO* p);
void release_ec_key(EC_KEY* p);
void release_evp_md_ctx(EVP_MD_CTX* p);
void release_evp_pkey(EVP_PKEY* p);
void release_evp_pkey_ctx(EVP_PKEY_CTX* p);
void release_evp_cipher_ctx(EVP_CIPHER_CTX* p);
void release_x509(X509* p);
void release_x509_extension(X509_EXTENSION* p);
void release_x509_name(X509_NAME* p);
void release_x509_req(X509_REQ* p);

// Frees memory the crypto library allocated (one-line names, decimal texts).
void openssl_free(void* p);

// Builds an extension from its configuration text (issuer context: `issuer`,
// else the certificate itself) and appends it; false on any failure.
bool add_ext(X509* cert, int nid, const char* value, X509* issuer);

}  // namespace runtime::ssl
