#pragma once
// The client side of SFTP on one connection: the file systems the server
// announced, and one client per name, made on first use and introduced with
// SSH_FXP_INIT. Its requests go out as "SFTP" commands naming the file
// system. Used on the connection's io thread.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/client.hpp"
#include "proto/sftp/server_layer.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp {

class client_layer_t {
public:
    using sender_t = server_layer_t::sender_t;

    client_layer_t(std::set<std::string, server_layer_t::iless> announced, sender_t sender, std::string name);

    // The client of an announced name (made and sent INIT on first use);
    // null, with a trace line, for a name the server did not announce.
    sh_client_t get_client(const std::string& vfs);
    // The writer of a reply body for an active client; sftp_error
    // "unexpected VFS \"<name>\" requested" otherwise.
    std::shared_ptr<if_body_writer_t> make_body_writer(const std::string& vfs);

private:
    sender_t sender_;
    std::string name_;
    runtime::syncers::spinlock lock_;
    const std::set<std::string, server_layer_t::iless> announced_;
    std::map<std::string, sh_client_t, server_layer_t::iless> active_;
};

// The "SFTP" text command carrying one packet for the named file system.
network::request_queue sftp_command(const std::string& vfs, network::request_queue&& packet);

}  // namespace network::proto::sftp
