#pragma once
// The station password as servers send it in answer to a registration:
// in a body sealed by the connection's key exchange, or (older servers) as a
// parameter enciphered under the station identifier.

#include <string>
#include <vector>

#include "proto/c2s/client.hpp"

namespace network::proto::c2s {

// Takes the key exchange prepared for the registration out of `layer` and
// opens `body` with it. An empty body is a protocol error, a missing
// exchange a fault of the program; a failed check raises the exchange's error.
std::string open_password_body(client_t& layer, const std::vector<char>& body);
// The password of the parameter form, deciphered with the identifier as key.
std::string legacy_password(const std::string& identifier, std::string enciphered);

}  // namespace network::proto::c2s
