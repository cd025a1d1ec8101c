#include "proto/sftp/server_layer.hpp"

#include "proto/cmd/builder.hpp"
#include "proto/sftp/client_layer.hpp"
#include "proto/sftp/errors.hpp"

namespace {
const char* const name_word = "SFTP";
}

namespace network::proto::sftp {

bool server_layer_t::iless::operator()(const std::string& a, const std::string& b) const
{
    return runtime::lstr_t(a).iless(runtime::lstr_t(b));
}

server_layer_t::server_layer_t(factories_t factories, sender_t sender, std::string connection_name)
    : sender_(std::move(sender)), name_(std::make_shared<const std::string>(std::move(connection_name))),
      factories_(std::move(factories))
{
    cmd::params_t params;
    for (const auto& [name, factory] : factories_)
        params.emplace_back(name, true);
    if (sender_)
        sender_(cmd::make_command("SFTPVFSLIST", params));
}

network::request_queue sftp_command(const std::string& vfs, network::request_queue&& packet)
{
    cmd::builder_t b(runtime::lstr_t(name_word), true);
    b.reserve(cmd::builder_t::quoted_length(vfs) + 1);
    b.add_blank();
    b.add_param(vfs, true);
    b.set_body(std::move(packet));
    return b.finish();
}

std::vector<std::string> server_layer_t::names() const
{
    std::vector<std::string> out;
    for (const auto& [name, factory] : factories_)
        out.push_back(name);
    return out;
}

std::shared_ptr<if_body_writer_t> server_layer_t::make_body_writer(const std::string& vfs)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    auto active = active_.find(vfs);
    if (active == active_.end()) {
        const auto factory = factories_.find(vfs);
        if (factory == factories_.end()) {
            guard.release();
            network::proto::exceptions_namespace::sftp_error::raise("Unknown VFS \"%s\" requested", vfs.c_str());
        }
        sh_server_t server = factory->second ? factory->second() : nullptr;
        if (!server) {
            guard.release();
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                         "server && \"Null SFTP server instance created\"");
        }
        active = active_.emplace(vfs, std::move(server)).first;
        server_t::impl_t& state = active->second->state();
        state.name = name_;
        state.sender = [sender = sender_, name = vfs](network::request_queue&& packet) {
            if (sender)
                sender(sftp_command(name, std::move(packet)));
        };
    }
    return std::make_shared<body_writer_t<server_t>>(active->second, active->second->state());
}

}  // namespace network::proto::sftp
