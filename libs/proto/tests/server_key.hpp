#pragma once
// A server's GOST key with its self-signed certificate, and the SIGNATURE
// parameters it makes over a challenge.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "proto/cmd/handler.hpp"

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
    // The SIGNATURE line answering a station that sent `sent` (texts after
    // their sequence numbers): over its SIGNMESSAGE challenge when the
    // second one is that, else over a message of the server's own, sent along.
    std::string signature_line(const std::vector<std::string>& sent)
    {
        uint32_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::string words;
        if (sent.size() >= 2 && sent[1].rfind("SIGNMESSAGE ", 0) == 0) {
            auto p = network::proto::cmd::handler::base_impl::split_params(runtime::lstr_t(sent[1].substr(12, 71)),
                                                                           false);
            auto it = p.cbegin();
            network::proto::cmd::handler::base_impl::parse_request_id(it, message);
        } else {
            char word[10];
            for (uint32_t w : message) {
                std::snprintf(word, sizeof word, " %08x", w);
                words += word;
            }
        }
        return "SIGNATURE" + words + signature(message);
    }
};
