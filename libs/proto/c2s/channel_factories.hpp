#pragma once
// Where the connection layer gets its stream filters and TLS contexts: by
// default the network library's zlib and GOST filters and its TLS factories
// (checking the agent's extended key usage); tests may put their own. An
// empty factory raises BUG_exception when it is asked for.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/layers/filters.hpp"
#include "network/tls/context.hpp"

namespace network::proto::c2s {

using certificates_t = network::tls::certificate_list_t;
using sh_context_t = std::shared_ptr<network::tls::context>;

struct channel_factories_t {
    std::function<std::shared_ptr<network::incoming_filter>()> zlib_inflate;
    std::function<std::shared_ptr<network::outcoming_filter>(int level)> zlib_deflate;
    // Keyed with the station password; (a, b) as the handshake gives them.
    std::function<std::shared_ptr<network::incoming_filter>(const std::string& key, uint32_t a, uint32_t b)>
        gost_decrypt;
    std::function<std::shared_ptr<network::outcoming_filter>(const std::string& key, uint32_t a, uint32_t b)>
        gost_encrypt;
    // A checking client context over `trusted`, reusing `stored` when it fits.
    std::function<sh_context_t(const sh_context_t& stored, const certificates_t& trusted)> tls_client;
    // A context that checks nothing: only to send VIOLATION after a rejected
    // server signature.
    std::function<sh_context_t()> tls_unverified;
};

channel_factories_t& channel_factories();

}  // namespace network::proto::c2s
