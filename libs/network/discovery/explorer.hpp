#pragma once
// The server search: requests carrying a name are sent to a datagram target
// (normally the discovery group) from a UDP client socket, every server that
// answers is reported once, requests are repeated while nothing answers, and
// the end is reported once. Results are kept process-wide (180 s with
// servers, 10 s without) and a repeated search with the same target and
// settings is answered from them. Every handler runs through the search's
// strand; releasing every owner ends the search.

#include <boost/asio/executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "network/spec/server_spec.hpp"
#include "network/timers/strand.hpp"
#include "runtime/log/logging.hpp"

namespace network::discovery {

struct explorer_settings {
    int64_t timeout = 0;  // ticks to wait after each request
    uint32_t retries = 0;  // requests at most
    std::string name;      // carried by the requests; when set, answers must carry it
    uint32_t ttl = 0;      // multicast hops of the requests
    bool first = false;    // stop at the first server
};
// first, ttl, timeout, retries, name.
bool operator<(const explorer_settings& a, const explorer_settings& b);

class explorer {
public:
    struct record {
        any_endpoint endpoint;  // the TCP alternative: answer source address and port
        int64_t rtt = 0;        // ticks since the first request
        std::string name;       // the answer's bytes
    };
    virtual ~explorer() = default;
};

// Once per server with a record, then once with none (success, or the
// error that ended the search).
using explorer_callback = std::function<void(const std::optional<explorer::record>&, const boost::system::error_code&,
                                             const std::shared_ptr<explorer>&)>;
using datagram_target = std::variant<boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>;

// The callback is never called from inside make_explorer. A unix-domain
// target gives a search that never calls back. Settings with retries,
// timeout or ttl 0 raise BUG_exception; socket errors network_exception.
std::shared_ptr<explorer> make_explorer(const sh_strand& strand, const datagram_target& target,
                                        const explorer_settings& settings, const explorer_callback& callback);
std::shared_ptr<explorer> make_explorer(const boost::asio::executor& executor, const datagram_target& target,
                                        const explorer_settings& settings, const explorer_callback& callback);

// "discovery client: input" with 0.
void explorer_statistics(const std::function<void(const char*, uint64_t)>& callback);

namespace cache {
// Lifetimes in ticks; 0 turns storing of that kind of result off.
void set_ttl(int64_t positive, int64_t negative);
void get_ttl(int64_t& positive, int64_t& negative);
void clear();
void dump(runtime::logging::handle_t handle);
}  // namespace cache

namespace detail {
// The answer handler's verdict on one datagram, before the sender check:
// 0 accepted, 1 an agent's answer, 2 another server's name.
int classify_answer(const char* data, size_t size, const std::string& name);
}  // namespace detail

}  // namespace network::discovery
