#pragma once
// GOST key transport and the key-exchange client of the server channel.
//
// Key block (big-endian numbers): "gr4\x10", version (0x01010101 without MAC,
// 0x01010102 with), n, the 32-byte key encrypted to the recipient (the
// engine's key transport structure, n bytes), the MAC of the plain key when
// there is one, "\x10" "4rg".
// Exchange message: IV word 0 and 1 (big-endian), ciphertext, then the MAC of
// the plaintext when the client has a MAC object. Every message has a fresh
// cipher, so messages may be opened in any order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/crypto/hash.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::security {

class gost_signature_t;

namespace gost {
// Switches, read once before main (read_switches) and by tests after setenv:
// with them the key-block and exchange MACs and IVs are logged at DEBUG.
extern bool debug_signature;  // ZRVCSD_DEBUG_GOST_SIGNATURE ("GOST/PK")
extern bool debug_exchange;   // ZRVCSD_DEBUG_GOST_EXCHANGE ("GOST/VKO")
void read_switches();

// Fills `key` (32 bytes) with a new random key and returns the key block for
// `recipient`; `length` receives its size.
std::shared_ptr<uint8_t[]> encrypt_key(const gost_signature_t& recipient, uint8_t* key, size_t* length,
                                       if_hmac_t* mac);
// Recovers the 32-byte key from a key block with the own private key.
void decrypt_key(const gost_signature_t& own, const void* block, size_t length, uint8_t* key, if_hmac_t* mac);

// A message to a key holder without prior exchange ("GR4\x10" container).
std::string encrypt_message(const gost_signature_t& recipient, const lstr_t& plain);
std::string decrypt_message(const gost_signature_t& own, const lstr_t& data);
}  // namespace gost

namespace signature {
struct stream_key_t {
    uint8_t bytes[32] = {};
    ~stream_key_t();
};
}  // namespace signature

namespace exchange {

struct plain_t {
    size_t length = 0;
    std::shared_ptr<uint8_t[]> data;
};

// Shared by both ends: one message under a stream key and an optional MAC.
class channel_t {
public:
    // Consumes one message from `data` (the view is advanced past it).
    plain_t decrypt(lstr_t& data);
    std::string encrypt(const lstr_t& plain);

protected:
    channel_t(std::shared_ptr<signature::stream_key_t> key, std::shared_ptr<if_hmac_t> mac);
    std::shared_ptr<signature::stream_key_t> key_;
    std::shared_ptr<if_hmac_t> mac_;
};

// The station's end: makes the stream key and the key block for the server.
class client : public channel_t {
public:
    client(const gost_signature_t& server_key, const std::shared_ptr<if_hmac_t>& mac);
    const uint8_t* key_block() const { return block_.get(); }
    size_t key_block_length() const { return block_length_; }

private:
    std::shared_ptr<uint8_t[]> block_;
    size_t block_length_ = 0;
};

// The server's end: opens the client's key block with its private key.
class server : public channel_t {
public:
    server(const gost_signature_t& own_key, const lstr_t& key_block, const std::shared_ptr<if_hmac_t>& mac);
};

}  // namespace exchange
}  // namespace runtime::security
