#pragma once
// Stream filters of a connection stack: the outgoing chain runs first to
// last on data going down, the incoming chain last to first on data coming up.

#include <memory>
#include <stdexcept>

#include "network/queue/request_queue.hpp"

namespace network {

class outcoming_filter {
public:
    virtual ~outcoming_filter() = default;
    // The transformed data of the input (possibly empty while the filter keeps
    // data back); the filter may take requests out of `in`, the caller
    // releases what remains.
    virtual request_queue transform(request_queue& in) = 0;
    // Whatever the filter still holds, decodable by the peer up to here.
    virtual request_queue flush() = 0;
    virtual const char* name() const = 0;
};

// Raised by an incoming filter for data it cannot accept.
class incoming_filter_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class incoming_filter {
public:
    virtual ~incoming_filter() = default;
    // As outcoming_filter::transform; raises incoming_filter_error.
    virtual request_queue transform(request_queue& in) = 0;
    virtual const char* name() const = 0;
};

}  // namespace network
