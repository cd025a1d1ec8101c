#include "proto/cmd/builder.hpp"

#include <cstring>

#include "network/queue/cache.hpp"
#include "network/queue/requests.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/quote.hpp"

namespace network::proto::cmd {

namespace {

using chunk_t = network::impl::request_with_reserved_size;
constexpr size_t descriptor_room = 11;  // blank, letter, nine digits

chunk_t* last_chunk(const network::request_queue& q) { return static_cast<chunk_t*>(q.tail()); }

void require(bool ok, const char* expression)
{
    if (!ok)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", expression);
}

}  // namespace

builder_t::builder_t(const runtime::lstr_t& name, bool has_a_body) : name_(name), has_a_body_(has_a_body) {}

builder_t::builder_t(const runtime::lstr_t& name, bool has_a_body, completion_t completion)
    : name_(name), completion_(std::move(completion)), has_a_body_(has_a_body)
{
}

size_t builder_t::quoted_length(const runtime::lstr_t& p) { return runtime::quoted_size(p.to_string()); }

void builder_t::reserve(size_t n)
{
    const bool first = header_.empty();
    const size_t front = first ? name_.len + descriptor_room : 0;
    network::request_queue chunk = network::queue::cache::cache::alloc(front + n + 2);
    if (first) {
        // The name and descriptor are filled in by `finish`.
        last_chunk(chunk)->commit(front);
        front_room_ = front;
    }
    header_.append(std::move(chunk));
}

char* builder_t::room(size_t n)
{
    require(!header_.empty(), "!header.empty()");
    chunk_t* chunk = last_chunk(header_);
    require(chunk->room() >= n, "room reserved for the parameter");
    return chunk->mutable_data() + chunk->size();
}

void builder_t::add_blank()
{
    *room(1) = ' ';
    last_chunk(header_)->commit(1);
}

void builder_t::add_param(const runtime::lstr_t& p, bool quoted)
{
    std::string text;
    if (quoted) {
        runtime::quote(p.ptr, p.len, text);
    } else {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned char c : p.view()) {
            if (c >= 0x20 && c <= 0x7E) {
                text += static_cast<char>(c);
            } else {
                text += '%';
                text += hex[c >> 4];
                text += hex[c & 15];
            }
        }
    }
    std::memcpy(room(text.size()), text.data(), text.size());
    last_chunk(header_)->commit(text.size());
}

void builder_t::require_body() const { require(has_a_body_, "has_a_body_"); }

void builder_t::set_body(network::request_queue&& body)
{
    require_body();
    body_.append(std::move(body));
}

void builder_t::set_body(std::shared_ptr<const std::string> body)
{
    require_body();
    body_.append(network::impl::make_request_from_shared_string(std::move(body)));
}

void builder_t::set_body(std::string&& body)
{
    require_body();
    body_.append(network::impl::make_request_from_string(std::move(body)));
}

network::request_queue builder_t::finish()
{
    if (header_.empty())
        reserve(0);
    chunk_t* tail = last_chunk(header_);
    std::memcpy(room(2), "\r\n", 2);
    tail->commit(2);

    std::string lead(name_.ptr, name_.len);
    const uint64_t size = body_.total_size();
    if (has_a_body_) {
        require(size < 1000000000, "body size below 10^9 bytes");
        lead += size ? " T" + std::to_string(size) : std::string(" N");
    }
    chunk_t* first = static_cast<chunk_t*>(header_.head());
    // Right-align the name and descriptor in the room kept in front, then drop
    // the spare bytes before them.
    std::memcpy(first->mutable_data() + front_room_ - lead.size(), lead.data(), lead.size());
    first->consume(front_room_ - lead.size());

    network::request_queue out = std::move(header_);
    // An empty body is the N form alone; its empty requests stay for their
    // callbacks and put no byte on the wire.
    out.append(std::move(body_));
    if (size != 0)
        out.append(network::impl::make_request_from_const_data("\r\n"));
    if (completion_)
        out.tail()->set_callback(std::move(completion_));
    return out;
}

network::request_queue make_command(const char* name, const params_t& params, builder_t::completion_t completion)
{
    builder_t b(runtime::lstr_t(name), false, std::move(completion));
    for (const auto& [p, quoted] : params) {
        const runtime::lstr_t text(p);
        b.reserve((quoted ? builder_t::quoted_length(text) : 3 * text.len) + 1);
        b.add_blank();
        b.add_param(text, quoted);
    }
    return b.finish();
}

}  // namespace network::proto::cmd
