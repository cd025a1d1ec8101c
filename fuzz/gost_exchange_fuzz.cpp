// Key-block, exchange-message and container decryption with fixed keys: the
// first byte picks the target (0 key block with MAC, 1 without, 2 exchange
// message, 3 container); every input decrypts or raises the key error.
#include <cstdint>
#include <memory>

#include "gost_fixture.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost_exchange.hpp"

using namespace runtime::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const gost_signature_t& key = gost_fuzz::fixed_key();
    if (size == 0)
        return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    runtime::lstr_t view(body, size - 1);
    auto mac = std::make_shared<runtime::hmac_md5_t>("fuzz", 4);
    try {
        switch (data[0] & 3) {
        case 0:
        case 1: {
            uint8_t out[32];
            gost::decrypt_key(key, body, size - 1, out, (data[0] & 3) == 0 ? mac.get() : nullptr);
            break;
        }
        case 2: {
            static exchange::server channel(key, gost_fuzz::key_block, std::make_shared<runtime::hmac_md5_t>("fuzz", 4));
            channel.decrypt(view);
            break;
        }
        default:
            gost::decrypt_message(key, view);
        }
    } catch (const exceptions_namespace::gost_key_exception::shell&) {
    }
    return 0;
}
