#include "agent/cache/aes_gcm.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace qe::cache {

namespace {

struct ctx_free_t {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ctx_t = std::unique_ptr<EVP_CIPHER_CTX, ctx_free_t>;

// A context set up for one direction with the key, the IV and the AAD fed.
ctx_t start(int encrypt, const uint8_t* key, const uint8_t* iv, const void* aad, unsigned aad_size)
{
    ctx_t ctx(EVP_CIPHER_CTX_new());
    int ignored = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv, encrypt) != 1)
        return nullptr;
    if (aad_size > 0 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &ignored, static_cast<const unsigned char*>(aad), int(aad_size)) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

bool aes_gcm_encrypt_into(const uint8_t* key, const uint8_t* iv, const void* aad, unsigned aad_size, const void* data,
                          unsigned size, uint8_t* sealed)
{
    const ctx_t ctx = start(1, key, iv, aad, aad_size);
    if (!ctx)
        return false;
    int written = 0, last = 0;
    if (size > 0 &&
        EVP_CipherUpdate(ctx.get(), sealed, &written, static_cast<const unsigned char*>(data), int(size)) != 1)
        return false;
    return EVP_CipherFinal_ex(ctx.get(), sealed + written, &last) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(gcm_tag_size), sealed + size) == 1;
}

bool aes_gcm_decrypt(const uint8_t* key, const uint8_t* iv, const void* aad, unsigned aad_size, const void* data,
                     unsigned size, const bytes_callback_t& callback)
{
    if (size < gcm_tag_size)
        return false;
    const ctx_t ctx = start(0, key, iv, aad, aad_size);
    if (!ctx)
        return false;
    const unsigned body = size - unsigned(gcm_tag_size);
    const auto* in = static_cast<const unsigned char*>(data);
    std::vector<unsigned char> out(body);
    int written = 0, last = 0;
    if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &written, in, int(body)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(gcm_tag_size),
                            const_cast<unsigned char*>(in + body)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return false;
    callback(out.data(), body);
    return true;
}

}  // namespace qe::cache
