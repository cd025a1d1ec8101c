#pragma once
// runtime::gost::cipher_t: GOST 28147-89 in CFB mode with the system's
// substitution table and no key meshing. The key is the GOST R 34.11-94
// digest of the key material; the IV is two 32-bit words, each laid out
// little-endian. The first data call fixes the direction; one object then
// encrypts (or decrypts) one continuous stream across calls until a new IV or
// init unfixes it. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace runtime::security::gost::stat {
// Counted while monitoring is on: calls, bytes and thread CPU ticks.
namespace encrypt {
extern uint64_t calls, size, time;
}
namespace decrypt {
extern uint64_t calls, size, time;
}
}  // namespace runtime::security::gost::stat

namespace runtime::gost {

class cipher_t {
public:
    cipher_t();
    cipher_t(const cipher_t& other);
    cipher_t& operator=(const cipher_t& other);
    ~cipher_t();

    // A length of all ones means a NUL-terminated text.
    void init(const void* material, size_t length, uint32_t iv0, uint32_t iv1);
    void init_random_iv(const void* material, size_t length);

    void iv(uint32_t* out) const;
    void set_iv(const uint32_t* words);
    void set_iv(uint32_t iv0, uint32_t iv1);

    // In and out may be the same buffer.
    void encrypt(const void* in, void* out, size_t length);
    void decrypt(const void* in, void* out, size_t length);

    // One raw 8-byte block with the object's key; the stream is not touched.
    void encrypt_block(const uint32_t* in, uint32_t* out);
    void decrypt_block(const uint32_t* in, uint32_t* out);

private:
    struct state_t;
    void reinit();
    void fix_direction(int direction);
    void process(int direction, const void* in, void* out, size_t length);
    void block(int direction, const uint32_t* in, uint32_t* out);
    state_t& state() const;

    std::unique_ptr<state_t> state_;
};

}  // namespace runtime::gost
