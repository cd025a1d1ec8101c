#include "proto/sftp/client.hpp"

#include "proto/sftp/body_writer.hpp"

namespace network::proto::sftp {

// The agent registers no reply handlers: every packet for a client is refused.
template <>
command_table<client_t>::creator_t command_table<client_t>::find(uint8_t) { return nullptr; }

}  // namespace network::proto::sftp
