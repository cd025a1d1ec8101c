#pragma once
// runtime::security::aes::cipher_t: streaming AES-256-GCM without tag. The key
// is the SHA-256 digest of a secret text, the 12-byte IV the words a, b and
// a XOR b (host order). The first encrypt or decrypt fixes the direction for
// the object's life; successive calls continue one stream, and the output
// always has the input's length. Only the data's confidentiality is kept:
// nothing authenticates it.
//
// A stream that has encrypted data is never restarted (reset or copy): that
// would encrypt again under the same key and IV.

#include <cstdint>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::security::aes {

namespace stat {
namespace encrypt {
extern uint64_t calls, size, time;
}
namespace decrypt {
extern uint64_t calls, size, time;
}
}  // namespace stat

class cipher_t {
public:
    struct impl;

    // A secret length of all ones (0xFFFFFFFF) means a NUL-terminated text.
    cipher_t(const runtime::lstr_t& secret, uint32_t a, uint32_t b);
    // A raw 32-byte key and 12-byte IV, for formats that carry them as bytes.
    cipher_t(const unsigned char (&key)[32], const unsigned char (&iv)[12]);
    cipher_t(const cipher_t& other);
    cipher_t& operator=(const cipher_t& other);
    cipher_t(cipher_t&& other);
    cipher_t& operator=(cipher_t&& other);
    ~cipher_t();

    // Restarts the stream with the same key, IV and direction.
    void reset();

    // `in` and `out` may be the same buffer; a negative length is refused.
    void encrypt(const void* in, void* out, int length);
    void decrypt(const void* in, void* out, int length);

private:
    impl* impl_;
};

}  // namespace runtime::security::aes
