#include "network/layers/gost_filters.hpp"

#include "network/queue/requests.hpp"

namespace network {

namespace {

// Starts `cipher` as both filters do: a random IV, then either the block
// made from it (generate) or the IV taken from the block.
void start_cipher(runtime::gost::cipher_t& cipher, const void* key, size_t length, uint32_t block[2], bool generate)
{
    cipher.init_random_iv(key, length);
    uint32_t iv[2];
    if (generate) {
        cipher.iv(iv);
        cipher.encrypt_block(iv, block);
    } else {
        const uint32_t copy[2] = {block[0], block[1]};
        cipher.decrypt_block(copy, iv);
    }
    // Also frees the cipher's direction, which the block operation fixed.
    cipher.set_iv(iv);
}

}  // namespace

gost_encrypt_filter::gost_encrypt_filter(const void* key, size_t length, uint32_t block[2], bool generate)
{
    start_cipher(cipher_, key, length, block, generate);
}

request_queue gost_encrypt_filter::transform(request_queue& in)
{
    // The source may be constant data: the cipher works on private copies.
    request_queue out = request_queue::clone(in);
    for (queue::request* r = out.head(); r; r = r->next)
        if (r->size() != 0)
            cipher_.encrypt(r->data(), r->mutable_data(), r->size());
    return out;
}

gost_decrypt_filter::gost_decrypt_filter(const void* key, size_t length, uint32_t block[2], bool generate)
{
    start_cipher(cipher_, key, length, block, generate);
}

request_queue gost_decrypt_filter::transform(request_queue& in)
{
    for (queue::request* r = in.head(); r; r = r->next)
        if (r->size() != 0)
            cipher_.decrypt(r->data(), r->mutable_data(), r->size());
    return std::move(in);
}

std::shared_ptr<outcoming_filter> make_gost_encrypt_filter(const void* key, size_t length, uint32_t block[2],
                                                           bool generate)
{
    return std::make_shared<gost_encrypt_filter>(key, length, block, generate);
}

std::shared_ptr<incoming_filter> make_gost_decrypt_filter(const void* key, size_t length, uint32_t block[2],
                                                          bool generate)
{
    return std::make_shared<gost_decrypt_filter>(key, length, block, generate);
}

}  // namespace network
