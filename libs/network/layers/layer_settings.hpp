#pragma once
// The settings record of a connection stack. The user fills it and hands it
// to the top layer's create; each layer keeps its own copy.

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/timers/strand.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::tls {
class context;
}

namespace network {

struct layer_settings_t {
    // Settings template of the server searches of the discovery layer.
    struct explorer_t {
        uint32_t size = 0;
        runtime::timestamp_t timeout{3 * runtime::time::ticks_per_second};
        uint32_t retries = 3;
        std::string name;
        uint32_t ttl = 16;
        bool first = false;
    };

    // `explorer_size` goes into the search settings; the block size is left
    // for the caller (0 sends every pending group in one batch).
    explicit layer_settings_t(uint32_t explorer_size) { explorer.size = explorer_size; }

    // Interval of ticks without received data after which the transport drops
    // the connection; runtime::time::never for none.
    runtime::timestamp_t idle_timeout{60 * runtime::time::ticks_per_second};
    bool flag = false;  // copied, read by none of the layers
    std::shared_ptr<tls::context> tls_context;
    // Installed on every socket the transport creates, as the handler of a
    // rejected peer certificate.
    std::function<void()> socket_callback;
    sh_strand strand;
    explorer_t explorer;
    // Bytes per outgoing batch; 0 means no limit.
    uint32_t block_size = 0;
    // When set, the lower layers run on it and the top layer gets a strand of
    // its own on its executor.
    boost::asio::executor lower_executor;
};

}  // namespace network
