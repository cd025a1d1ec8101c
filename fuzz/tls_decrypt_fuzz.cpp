// A client TLS engine fed arbitrary server bytes, split at arbitrary points:
// decrypt either consumes every request or refuses with SSL_exception, and
// never loops, crashes or lets another exception out.
//
// Input: two bytes seeding the split sizes (1 to 256 bytes per request, up to
// four requests per decrypt call), then the bytes the "server" sends.
#include <cstdint>
#include <cstdlib>

#include "network/queue/requests.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "network/tls/exceptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const auto ctx = network::tls::make_plain_client_context(0, "");
    uint32_t state = data[0] | (uint32_t(data[1]) << 8);
    auto next_size = [&state](size_t limit) {
        state = state * 1103515245u + 12345u;
        return static_cast<size_t>(1 + (state >> 16) % limit);
    };
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    size_t left = size - 2;

    auto engine = ctx->create();
    network::request_queue hello;
    engine->handshake();
    engine->pending_send(hello, network::tls::engine::Handshake);
    try {
        while (left) {
            network::request_queue in, plain, to_send;
            for (size_t pieces = next_size(4); pieces && left; --pieces) {
                const size_t n = std::min(left, next_size(256));
                in.append(network::impl::make_request_from_const_data(bytes, n));
                bytes += n;
                left -= n;
            }
            engine->decrypt(in, plain, to_send);
            if (!in.empty())
                std::abort();
            if (engine->handshake_fail())
                break;
        }
        network::request_queue none, plain, to_send;
        engine->decrypt(none, plain, to_send);
    } catch (const exceptions_namespace::SSL_exception::shell&) {
    }
    return 0;
}
