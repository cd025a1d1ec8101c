#include "proto/sftp/client_layer.hpp"

#include "proto/detail/log.hpp"
#include "proto/sftp/errors.hpp"
#include "proto/start/statics.hpp"

namespace network::proto::sftp {

client_layer_t::client_layer_t(std::set<std::string, server_layer_t::iless> announced, sender_t sender,
                               std::string name)
    : sender_(std::move(sender)), name_(std::move(name)), announced_(std::move(announced))
{
}

sh_client_t client_layer_t::get_client(const std::string& vfs)
{
    sh_client_t client;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        const auto active = active_.find(vfs);
        if (active != active_.end())
            return active->second;
        if (!announced_.count(vfs)) {
            guard.release();
            proto::detail::log_at(runtime::logging::SS_P2SFTP, runtime::logging::LL_TRACE,
                                  "%s: requested VFS \"%s\" not implemented", name_.c_str(), vfs.c_str());
            return nullptr;
        }
        client = std::make_shared<client_t>(
            [sender = sender_, vfs](network::request_queue&& packet) {
                if (sender)
                    sender(sftp_command(vfs, std::move(packet)));
            },
            name_);
        active_.emplace(vfs, client);
    }
    client->send_init();
    return client;
}

std::shared_ptr<if_body_writer_t> client_layer_t::make_body_writer(const std::string& vfs)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    const auto active = active_.find(vfs);
    if (active == active_.end()) {
        guard.release();
        network::proto::exceptions_namespace::sftp_error::raise("unexpected VFS \"%s\" requested", vfs.c_str());
    }
    return std::make_shared<body_writer_t<client_t>>(active->second, active->second->state());
}

}  // namespace network::proto::sftp
