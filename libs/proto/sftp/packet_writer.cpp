#include "proto/sftp/packet_writer.hpp"

#include <cstring>
#include <limits>

#include "network/queue/cache.hpp"
#include "network/queue/requests.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::sftp {

namespace {

using reserved_t = network::impl::request_with_reserved_size;

[[noreturn]] void assertion(const char* what)
{
    ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", what);
}

void put32(char* out, uint32_t v)
{
    out[0] = char(v >> 24), out[1] = char(v >> 16), out[2] = char(v >> 8), out[3] = char(v);
}

reserved_t* reserved(network::queue::request* r)
{
    auto* chunk = dynamic_cast<reserved_t*>(r);
    if (!chunk)
        assertion("packet chunk without reserved room");
    return chunk;
}

}  // namespace

uint32_t attributes_t::flags() const
{
    uint32_t f = 0;
    if (has_size)
        f |= f_size;
    if (has_uid && has_gid)
        f |= f_uidgid;
    if (has_permissions)
        f |= f_permissions;
    if (has_atime && has_mtime)
        f |= f_acmodtime;
    if (!extensions.empty())
        f |= f_extended;
    return f;
}

void packet_writer_t::begin(size_t body_size)
{
    if (!queue_.empty())
        assertion("queue_.empty()");
    const size_t header = generate_id_ ? 9 : 5;
    queue_ = network::queue::cache::cache::alloc(header + body_size);
    auto* chunk = reserved(queue_.head());
    std::memset(chunk->mutable_data(), 0, header);
    chunk->commit(header);
}

void packet_writer_t::reserve(size_t n)
{
    if (queue_.empty())
        begin(n);
    else
        queue_.append(network::queue::cache::cache::alloc(n));
}

void packet_writer_t::set_id(uint32_t id)
{
    if (!generate_id_)
        assertion("generate_id_ && \"id not required or already set\"");
    if (queue_.empty())
        begin(0);
    put32(reserved(queue_.head())->mutable_data() + 5, id);
    generate_id_ = false;
}

char* packet_writer_t::last_chunk(size_t n)
{
    if (queue_.empty())
        assertion("!queue_.empty()");
    auto* chunk = reserved(queue_.tail());
    if (chunk->room() < n)
        assertion("field beyond the reserved room");
    char* at = chunk->mutable_data() + chunk->size();
    chunk->commit(n);
    return at;
}

void packet_writer_t::add_uint32(uint32_t value) { put32(last_chunk(4), value); }

void packet_writer_t::add_uint64(uint64_t value)
{
    char* at = last_chunk(8);
    put32(at, uint32_t(value >> 32));
    put32(at + 4, uint32_t(value));
}

void packet_writer_t::add_string(const runtime::lstr_t& text)
{
    if (!(text.size() < std::numeric_limits<uint32_t>::max()))
        assertion("param.Len < std::numeric_limits<uint32_t>::max()");
    char* at = last_chunk(4 + text.size());
    put32(at, uint32_t(text.size()));
    if (text.size())
        std::memcpy(at + 4, text.ptr, text.size());
}

void packet_writer_t::add_attributes(const attributes_t& a)
{
    const uint32_t flags = a.flags();
    add_uint32(flags);
    if (flags & attributes_t::f_size)
        add_uint64(a.size);
    if (flags & attributes_t::f_uidgid) {
        add_uint32(a.uid);
        add_uint32(a.gid);
    }
    if (flags & attributes_t::f_permissions)
        add_uint32(a.permissions);
    if (flags & attributes_t::f_acmodtime) {
        add_uint32(a.atime);
        add_uint32(a.mtime);
    }
    if (flags & attributes_t::f_extended) {
        add_uint32(uint32_t(a.extensions.size()));
        for (const auto& [name, data] : a.extensions) {
            add_string(name);
            add_string(data);
        }
    }
}

void packet_writer_t::add_name_entry(const name_t& entry)
{
    add_string(entry.filename);
    add_string(entry.longname);
    add_attributes(entry.attrs);
}

size_t packet_writer_t::attributes_size(const attributes_t& a)
{
    const uint32_t flags = a.flags();
    size_t n = 4;
    if (flags & attributes_t::f_size)
        n += 8;
    if (flags & attributes_t::f_uidgid)
        n += 8;
    if (flags & attributes_t::f_permissions)
        n += 4;
    if (flags & attributes_t::f_acmodtime)
        n += 8;
    if (flags & attributes_t::f_extended) {
        n += 4;
        for (const auto& [name, data] : a.extensions)
            n += string_size(name) + string_size(data);
    }
    return n;
}

size_t packet_writer_t::name_size(const name_t& entry)
{
    return string_size(entry.filename) + string_size(entry.longname) + attributes_size(entry.attrs);
}

network::request_queue packet_writer_t::finish()
{
    if (generate_id_)
        assertion("!generate_id_ && \"id must be set before serializing\"");
    if (queue_.empty())
        begin(0);
    const size_t size = queue_.total_size() - 4;
    if (!(size < std::numeric_limits<uint32_t>::max()))
        assertion("size < std::numeric_limits<uint32_t>::max()");
    char* head = reserved(queue_.head())->mutable_data();
    put32(head, uint32_t(size));
    head[4] = char(type_);
    return std::move(queue_);
}

}  // namespace network::proto::sftp
