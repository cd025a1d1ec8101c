#pragma once
// A server's GOST key with its self-signed certificate, and the SIGNATURE
// parameters it makes over a challenge.

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/time/time_units.hpp"

struct server_key_t {
    runtime::security::gost_signature_t key;
    std::shared_ptr<runtime::security::gost_certificate_t> cert = std::make_shared<runtime::security::gost_certificate_t>();
    server_key_t()
    {
        key.generate();
        std::string subject = "/CN=server";
        cert->create(key, subject);
        cert->sign(*cert, key, nullptr, 10 * 86400LL * runtime::time::ticks_per_second);
    }
    // SIGNATURE parameters over `message` (8 words).
    std::string signature(const uint32_t* message)
    {
        uint32_t r[8], s[8];
        key.sign(message, r, s);
        std::string out;
        char word[10];
        for (const uint32_t* half : {r, s})
            for (int i = 0; i < 8; ++i) {
                std::snprintf(word, sizeof word, " %08x", half[i]);
                out += word;
            }
        return out;
    }
};
