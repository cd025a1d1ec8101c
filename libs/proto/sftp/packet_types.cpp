#include "proto/sftp/attributes.hpp"
#include "proto/start/statics.hpp"

namespace network::proto::sftp {

const char* packet_type_name(uint8_t type)
{
    const auto& table = *statics::packet_types;
    const auto found = table.find(type);
    return found == table.end() ? "SSH_FXP_UNKNOWN" : found->second.ptr;
}

}  // namespace network::proto::sftp
