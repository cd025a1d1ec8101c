#pragma once
// GOST 28147-89 stream filters (the runtime's length-preserving cipher) for
// the chains of a connection stack. Each holds one cipher that runs on across
// calls: one filter is the state of one direction of one connection.
//
// Both take the key agreed for the connection (bytes and length; a length of
// all ones reads a NUL-terminated text) and one 8-byte cipher block as two
// 32-bit words, each laid out little-endian in the cipher (the caller turns
// the bytes of the exchange into words):
//   generate true:  the filter picks a random IV, writes it into `block` and
//                   encrypts the block in place with the key, for the caller
//                   to send; the cipher starts from the plain IV;
//   generate false: the filter decrypts a copy of `block` with the key and
//                   starts its cipher from the result.
// Two filters built with generate false from the same key and block start
// from the same IV (the server connection builds both of its directions so).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/layers/filters.hpp"
#include "runtime/crypto/gost_cipher.hpp"

namespace network {

class gost_encrypt_filter final : public outcoming_filter {
public:
    gost_encrypt_filter(const void* key, size_t length, uint32_t block[2], bool generate);

    // Encrypted private copies of the input (callbacks are not copied).
    request_queue transform(request_queue& in) override;
    request_queue flush() override { return {}; }
    const char* name() const override { return "GOST encryption filter"; }

private:
    runtime::gost::cipher_t cipher_;
};

class gost_decrypt_filter final : public incoming_filter {
public:
    gost_decrypt_filter(const void* key, size_t length, uint32_t block[2], bool generate);

    // Decrypts the received requests in place and hands them back.
    request_queue transform(request_queue& in) override;
    const char* name() const override { return "GOST decryption filter"; }

private:
    runtime::gost::cipher_t cipher_;
};

std::shared_ptr<outcoming_filter> make_gost_encrypt_filter(const void* key, size_t length, uint32_t block[2],
                                                           bool generate);
std::shared_ptr<incoming_filter> make_gost_decrypt_filter(const void* key, size_t length, uint32_t block[2],
                                                          bool generate);

}  // namespace network
