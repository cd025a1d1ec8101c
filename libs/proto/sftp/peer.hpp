#pragma once
// What the packet layer keeps of one SFTP peer (a server's VFS or a client):
// where its finished packets go, the connection's name for log lines and the
// negotiated version. Used on the connection's io thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"

namespace network::proto::sftp {

class packet_writer_t;

struct peer_state_t {
    using sender_t = std::function<void(network::request_queue&&)>;

    sender_t sender;
    std::shared_ptr<const std::string> name = std::make_shared<const std::string>();
    uint32_t version = 0;

    // Finishes the packet, logs it and hands it to the sender.
    void send(packet_writer_t& writer);
};

}  // namespace network::proto::sftp
