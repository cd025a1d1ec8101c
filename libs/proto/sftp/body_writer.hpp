#pragma once
// Reassembly of one SFTP packet from the body of one "SFTP" text command,
// for a server's VFS or for a client. Fields are parsed in place when a piece
// holds them whole; only a field cut by the end of a piece is kept in the
// pending buffer, so the work is linear in the bytes received. Bytes after
// the packet are dropped; the packet executes at the end of the body.
// Framing faults leave `write` and `complete` as exceptions (a protocol error
// of the connection); a failing request is answered by its command.

#include <cstdint>
#include <memory>
#include <string>

#include "proto/sftp/attributes.hpp"
#include "proto/sftp/peer.hpp"
#include "proto/text/body_writer.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::sftp {

namespace commands {

class if_command_t {
public:
    enum feed_t { more = 0, read_all = 1, failed = 2 };

    virtual ~if_command_t() = default;
    // The lowest negotiated version at which the packet is accepted.
    virtual uint32_t min_version() const = 0;
    // Takes what it can of `data`, counting it against the packet's context.
    virtual feed_t feed(runtime::lstr_t& data) = 0;
    virtual void execute() = 0;
};

}  // namespace commands

using sh_command_t = std::shared_ptr<commands::if_command_t>;

class server_t;
class client_t;

// The commands a peer of type P serves: the creator for a type byte, or null.
template <class P>
struct command_table {
    using creator_t = sh_command_t (*)(const std::shared_ptr<P>& peer, packet_context_t& context);
    static creator_t find(uint8_t type);
};

class if_body_writer_t : public body_writer_iface {
public:
    // The command's body is complete: runs the packet.
    virtual void complete() = 0;
};

template <class P>
class body_writer_t final : public if_body_writer_t {
public:
    body_writer_t(std::shared_ptr<P> peer, peer_state_t& state) : peer_(std::move(peer)), state_(state) {}

    void write(const char* data, size_t length) override;
    void complete() override;

private:
    // Works on `data` until it runs out or the packet is decided.
    void work(runtime::lstr_t& data);
    void start_command(uint8_t type);

    std::shared_ptr<P> peer_;
    peer_state_t& state_;
    std::string pending_;
    sh_command_t command_;
    packet_context_t context_;
    bool have_length_ = false;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace network::proto::sftp
