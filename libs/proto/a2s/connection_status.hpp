#pragma once
// Steps and outcomes of a connection attempt, reported by the session layer
// to the agent's client.

#include <cstdint>

namespace network::proto::a2s {

enum class connection_event : uint32_t {
    connected = 0,     // the transport is connected
    newbie = 1,        // NEWBIE was sent
    authorized = 2,    // AUTHORIZE "OK" arrived
    disconnected = 3,  // the connection closed
};

enum class connection_errors : uint32_t {
    none = 0,
    unable_to_connect = 1,
    negotiation_error = 2,
    invalid_signature = 3,
    newbie_rejected = 4,
    account_expired = 5,
    account_blocked = 6,
    already_logged_in = 7,
    authorization_failed = 8,
    try_later = 9,
    not_connected = 10,  // the attempt has not failed yet
};

}  // namespace network::proto::a2s
