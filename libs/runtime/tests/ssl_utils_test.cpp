#include "runtime/crypto/ssl-utils.hpp"

#include <gtest/gtest.h>

#include <openssl/bnerr.h>
#include <openssl/err.h>
#include <openssl/evperr.h>

using namespace runtime::ssl;

namespace {
void queue_error(int library, int reason) { ERR_put_error(library, 0, reason, nullptr, 0); }
}  // namespace

TEST(SslErrors, EmptyQueueIsUnknownError)
{
    ERR_clear_error();
    EXPECT_EQ(errors_text(), "unknown error");
}

TEST(SslErrors, EntriesJoinedOldestFirstAndQueueDrained)
{
    ERR_clear_error();
    queue_error(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
    queue_error(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    const std::string bn = "div by zero (error 0x01800067 from unknown-func (bignum routines))";
    const std::string evp = "bad decrypt (error 0x03000064 from unknown-func (digital envelope routines))";
    EXPECT_EQ(errors_text(), bn + " because of " + evp);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(errors_text(), "unknown error");
}

TEST(SslErrors, MissingTextsHaveDefaults)
{
    EXPECT_EQ(error_text(ERR_PACK(ERR_LIB_USER, 0, 1)), "unknown error (error 0x40000001 from unknown-func (unknown-lib))");
}

TEST(SslRelease, NullIsAccepted)
{
    release_bn(nullptr);
    release_bio(nullptr);
    release_x509(nullptr);
    release_evp_md_ctx(nullptr);
    release_hmac_ctx(nullptr);
    openssl_free(nullptr);
    bio_ptr chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
    EXPECT_TRUE(chain);  // the whole chain is freed by its owner (checked by the leak sanitizer)
}

TEST(SslAddExt, AppendsValidAndRejectsInvalidText)
{
    owned_t<X509, release_x509> cert(X509_new());
    ASSERT_TRUE(cert);
    EXPECT_TRUE(add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE", nullptr));
    EXPECT_TRUE(add_ext(cert.get(), NID_key_usage, "keyCertSign", cert.get()));
    ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 1))), NID_key_usage);

    EXPECT_FALSE(add_ext(cert.get(), NID_key_usage, "noSuchUsage", nullptr));
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
    ERR_clear_error();
}

TEST(SslRand, Seeded) { EXPECT_TRUE(rand_ready()); }
