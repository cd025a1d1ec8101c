#pragma once
// The request side of an SFTP client over the packet layer.

#include <memory>

namespace network::proto::sftp {

class client_t;

}  // namespace network::proto::sftp
