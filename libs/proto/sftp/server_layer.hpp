#pragma once
// The SFTP server side of one server connection: announces the offered file
// systems with "SFTPVFSLIST" when made, makes one VFS per name on the first
// "SFTP" command that names it (names compared without regard to case), and
// sends each reply packet as an "SFTP" command naming the VFS as it was first
// written. Destroying the layer ends every session and closes its handles.
// Used on the connection's io thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/queue/request_queue.hpp"
#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/server.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp {

class server_layer_t {
public:
    using factory_t = std::function<sh_server_t()>;
    using sender_t = std::function<void(network::request_queue&&)>;
    struct iless {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using factories_t = std::map<std::string, factory_t, iless>;

    server_layer_t(factories_t factories, sender_t sender, std::string connection_name);
    server_layer_t(const server_layer_t&) = delete;
    server_layer_t& operator=(const server_layer_t&) = delete;

    // The writer of one "SFTP" command's body; sftp_error "Unknown VFS
    // \"<name>\" requested" for a name that is not offered.
    std::shared_ptr<if_body_writer_t> make_body_writer(const std::string& vfs);

    // The offered names in announcement order.
    std::vector<std::string> names() const;
    const std::string& connection_name() const { return *name_; }

private:
    sender_t sender_;
    std::shared_ptr<const std::string> name_;
    runtime::syncers::spinlock lock_;
    std::map<std::string, sh_server_t, iless> active_;
    const factories_t factories_;
};

}  // namespace network::proto::sftp
