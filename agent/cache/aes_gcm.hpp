#pragma once
// AES-256-GCM with additional authenticated data, as the cache container
// seals its payload: the output is the ciphertext followed by the 16-byte tag.
// Both return false on any failure of the crypto library and never throw on
// their own; the callback runs once, and only on success.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qe::cache {

using bytes_callback_t = std::function<void(const void*, unsigned)>;

constexpr size_t gcm_key_size = 32;
constexpr size_t gcm_iv_size = 12;
constexpr size_t gcm_tag_size = 16;

// `key` holds gcm_key_size bytes, `iv` gcm_iv_size bytes; `out` has room for
// `size` + gcm_tag_size bytes (ciphertext, then tag).
bool aes_gcm_encrypt_into(const uint8_t* key, const uint8_t* iv, const void* aad, unsigned aad_size, const void* data,
                          unsigned size, uint8_t* out);
// `data` is ciphertext and tag; the callback gets the plaintext after the tag verified.
bool aes_gcm_decrypt(const uint8_t* key, const uint8_t* iv, const void* aad, unsigned aad_size, const void* data,
                     unsigned size, const bytes_callback_t& callback);

}  // namespace qe::cache
