#pragma once
// Builds one outgoing command as a request queue: name, optional data
// descriptor, the parameters (each after one blank), CR LF, then the counted
// body and a closing CR LF. Made on the sender's stack and consumed by
// `finish`:
//
//   builder_t b(lstr_t("LOGIN"), false);
//   b.reserve(builder_t::quoted_length(id) + 1);
//   b.add_blank();
//   b.add_param(id, true);
//   layer->async_send(b.finish());
//
// `reserve` starts a header chunk with room for the parameters that follow;
// the first chunk also keeps room in front for the name and the descriptor
// (a blank, the letter and up to nine digits: bodies stay below 10^9 bytes).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::cmd {

class builder_t {
public:
    using completion_t = std::function<void(bool)>;

    // `name` must stay valid until `finish`.
    builder_t(const runtime::lstr_t& name, bool has_a_body);
    builder_t(const runtime::lstr_t& name, bool has_a_body, completion_t completion);

    // Bytes `p` takes when added with quoting (an upper bound: CR LF and
    // ", " shrink); 2 for an empty parameter.
    static size_t quoted_length(const runtime::lstr_t& p);

    void reserve(size_t n);
    void add_blank();
    // Quoted: the %-quoting of the text protocol. Raw: printable ASCII as is,
    // every other byte as %XX, an empty parameter as nothing.
    void add_param(const runtime::lstr_t& p, bool quoted);

    void set_body(network::request_queue&& body);
    void set_body(std::shared_ptr<const std::string> body);
    void set_body(std::string&& body);
    uint64_t body_size() const { return body_.total_size(); }

    // The whole command; the builder must not be used afterwards.
    network::request_queue finish();

private:
    // The chunk written now, with at least `n` bytes of room.
    char* room(size_t n);
    void require_body() const;

    runtime::lstr_t name_;
    completion_t completion_;
    network::request_queue header_;
    network::request_queue body_;
    bool has_a_body_;
    size_t front_room_ = 0;  // bytes kept in front of the first chunk
};

}  // namespace network::proto::cmd
