#pragma once
// Discovery responders. A request is one datagram carrying the searched name
// (empty: any responder); the answer is one datagram to the requester:
//   - the answering responder (make_client) answers with the bytes of its
//     owner's callback (the agent's answer starts 0x00 0x01 so that searching
//     agents ignore it);
//   - the name-checking responder (make_server) answers requests for its own
//     name (compared ignoring case) with that name.
// Both answer only requests of the request shape (at most max_request bytes,
// not an answer of another agent), only senders their access list allows,
// and each source address at most answers_per_second times a second (so a
// spoofed source cannot turn the agent into a reflector); dropped requests
// are counted, not logged one by one. A unix-domain specification gives a
// responder that does nothing. Runs on the I/O context's thread; releasing
// the last owner stops it.

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "network/spec/server_spec.hpp"
#include "network/udp/socket.hpp"

namespace network::discovery {

inline constexpr size_t max_request = 255;
inline constexpr unsigned answers_per_second = 5;

// Requests dropped before an answer.
struct drop_counts {
    uint64_t refused = 0;    // by the access list
    uint64_t limited = 0;    // over the per-source rate
    uint64_t malformed = 0;  // too long, or another agent's answer
};

class server {
public:
    virtual ~server() = default;
    virtual uint64_t received_bytes() const = 0;
    virtual uint64_t sent_bytes() const = 0;
    virtual drop_counts dropped() const = 0;
};

using answer_callback = std::function<ip::sh_vbuffer()>;

// Raise BUG_exception for an empty callback or name, network_exception when
// the socket cannot be made.
std::shared_ptr<server> make_client(boost::asio::executor executor, const dgram_spec& spec,
                                    const answer_callback& callback);
std::shared_ptr<server> make_server(boost::asio::executor executor, const dgram_spec& spec, const std::string& name);

// "discovery server: input" with the size of its input object.
void server_statistics(const std::function<void(const char*, uint64_t)>& callback);

namespace detail {
// Per-source answer budget over the runtime's uptime clock: `limit` answers
// in each second per address; at most `sources` addresses are tracked (the
// oldest are forgotten first).
class rate_limiter {
public:
    explicit rate_limiter(unsigned limit, size_t sources = 4096) : limit_(limit), sources_(sources) {}
    bool allow(const boost::asio::ip::address& source);

private:
    struct slot {
        int64_t window = 0;  // uptime second
        unsigned used = 0;
    };
    unsigned limit_;
    size_t sources_;
    std::map<boost::asio::ip::address, slot> slots_;
};

// Whether a request datagram has the request shape.
bool request_shape(const char* data, size_t size);
// The whole request, decoded as UTF-8, equals `name` ignoring case.
bool same_name(const char* data, size_t size, const std::u16string& name);
}  // namespace detail

}  // namespace network::discovery
