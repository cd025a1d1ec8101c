// The incoming chain of an encrypted, compressed connection: GOST decryption
// then inflation with small caps, on arbitrary bytes cut into deliveries.
// The first byte picks the cut size and whether the rest is taken as the
// cipher text itself or as the plain stream, encrypted first by the peer's
// filter (so that inflation sees real zlib input). Every input is delivered
// or refused with incoming_filter_error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/layers/filters.hpp"
#include "network/layers/gost_filters.hpp"
#include "network/layers/zlib_filters.hpp"
#include "network/queue/requests.hpp"
#include "runtime/crypto/gost_engine.hpp"

namespace {
const char key[] = "fuzzing connection key";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (runtime::gost::engine::create(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const size_t cut = 1 + (data[0] & 0x7f) * 37;
    const bool plain = data[0] & 0x80;
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    uint32_t block[2] = {0x01234567, 0x89abcdef};
    network::gost_decrypt_filter decrypt(key, sizeof key - 1, block, false);
    network::zlib_inflate_filter inflate(1 << 20);
    if (plain) {
        network::gost_encrypt_filter peer(key, sizeof key - 1, block, false);
        network::request_queue in = network::impl::make_request_from_cloned_data(stream.data(), stream.size());
        network::request_queue out = peer.transform(in);
        out.copy_to(stream);
    }
    try {
        for (size_t at = 0; at < stream.size(); at += cut) {
            const size_t n = stream.size() - at < cut ? stream.size() - at : cut;
            network::request_queue in = network::impl::make_request_from_cloned_data(stream.data() + at, n);
            network::request_queue clear = decrypt.transform(in);
            network::request_queue out = inflate.transform(clear);
            if (out.total_size() > (1u << 20))
                __builtin_trap();
        }
    } catch (const network::incoming_filter_error&) {
    }
    return 0;
}
