#pragma once
// One SFTP server session over a VFS, fed request bodies directly: every
// body goes through a fresh body writer, in pieces of a chosen size, and the
// reply packets the VFS's session sends are collected.

#include <memory>
#include <string>
#include <vector>

#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/server.hpp"
#include "sftp_packets.hpp"

namespace sftp_test {

template <class V>
struct session_t {
    std::shared_ptr<V> vfs;
    std::vector<std::string> replies;

    session_t() : session_t(std::make_shared<V>()) {}
    explicit session_t(std::shared_ptr<V> server) : vfs(std::move(server))
    {
        vfs->state().sender = [this](network::request_queue&& q) {
            std::string bytes;
            q.copy_to(bytes);
            replies.push_back(bytes);
        };
        vfs->state().name = std::make_shared<const std::string>("test");
    }

    // Feeds one body; `piece` 0 hands it over whole. Framing errors propagate.
    void body(const std::string& bytes, size_t piece = 0)
    {
        network::proto::sftp::body_writer_t<network::proto::sftp::server_t> w(vfs, vfs->state());
        const size_t step = piece ? piece : bytes.size();
        for (size_t at = 0; at < bytes.size(); at += step)
            w.put(bytes.data() + at, std::min(step, bytes.size() - at));
        w.complete();
    }
    // One request and its one reply, decoded.
    reply_t request(const std::string& bytes, size_t piece = 0)
    {
        const size_t before = replies.size();
        body(bytes, piece);
        if (replies.size() != before + 1) {
            reply_t miscounted;
            miscounted.message = "replies: " + std::to_string(replies.size() - before);
            return miscounted;
        }
        return decode(replies.back());
    }
    void negotiate() { body(init(3)); }
};

}  // namespace sftp_test
