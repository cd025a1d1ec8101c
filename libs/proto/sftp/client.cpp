#include "proto/sftp/client.hpp"

#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/errors.hpp"
#include "proto/sftp/field_parser.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::sftp {

// The agent registers no reply handlers: every packet for a client is refused.
template <>
command_table<client_t>::creator_t command_table<client_t>::find(uint8_t)
{
    return nullptr;
}

namespace ops {

namespace {

const error_t connection_lost{status::connection_lost, "connection lost", "en"};
const error_t no_connection{status::no_connection, "no connection", "en"};

[[noreturn]] void unexpected_reply(const char* kind)
{
    network::proto::exceptions_namespace::sftp_error::raise("unexpected %s reply", kind);
}

// A request whose callback takes a result of type R (or only the status).
template <class Callback, class R>
class request_t : public if_async_t {
public:
    request_t(packet_writer_t&& packet, Callback&& cb) : if_async_t(std::move(packet)), cb_(std::move(cb)) {}
    ~request_t() override
    {
        if (done_)
            return;
        try {
            on_status(connection_lost);
        } catch (...) {
        }
    }
    void on_status(const error_t& status) override
    {
        if (!cb_)
            return;
        if constexpr (std::is_void_v<R>)
            call(status);
        else
            call(R{}, status);
    }

protected:
    // A callback that throws has still been called: the request is complete.
    template <class... A>
    auto call(A&&... args)
    {
        try {
            return cb_(std::forward<A>(args)...);
        } catch (...) {
            done_ = true;
            throw;
        }
    }

    Callback cb_;
};

class handle_request_t final : public request_t<handle_cb, std::string> {
public:
    using request_t::request_t;
    void on_handle(std::string&& handle) override
    {
        if (cb_)
            call(std::move(handle), error_t{});
        set_done();
    }
};

class data_request_t final : public request_t<data_cb, runtime::lstr_t> {
public:
    using request_t::request_t;
    void on_data(const runtime::lstr_t& data) override
    {
        if (cb_)
            call(data, error_t{});
        done_ = true;
    }
};

class name_request_t final : public request_t<name_cb, name_t> {
public:
    using request_t::request_t;
    bool on_name(name_t&& entry) override { return cb_ ? call(std::move(entry), error_t{}) : false; }
};

class attrs_request_t final : public request_t<attrs_cb, attributes_t> {
public:
    using request_t::request_t;
    void on_attrs(attributes_t&& attributes) override
    {
        if (cb_)
            call(std::move(attributes), error_t{});
    }
};

using status_request_t = request_t<status_cb, void>;

// The close request completes nothing.
class close_request_t final : public if_async_t {
public:
    explicit close_request_t(packet_writer_t&& packet) : if_async_t(std::move(packet)) {}
    void on_status(const error_t&) override {}
    void set_done() override {}
};

// A request packet with room for the given fields after the id.
packet_writer_t begin(uint8_t type, size_t body)
{
    packet_writer_t w(type, true);
    w.begin(body);
    return w;
}

packet_writer_t one_string(uint8_t type, const std::string& text)
{
    packet_writer_t w = begin(type, packet_writer_t::string_size(text));
    w.add_string(text);
    return w;
}

template <class T, class Callback>
sh_async_t make(packet_writer_t&& packet, Callback&& cb)
{
    return std::make_shared<T>(std::move(packet), std::move(cb));
}

}  // namespace

void if_async_t::on_handle(std::string&&) { unexpected_reply("HANDLE"); }
void if_async_t::on_data(const runtime::lstr_t&) { unexpected_reply("DATA"); }
bool if_async_t::on_name(name_t&&) { unexpected_reply("NAME"); }
void if_async_t::on_attrs(attributes_t&&) { unexpected_reply("ATTRS"); }

sh_async_t open(std::string&& path, runtime::file::oflags_t flags, attributes_t&& attributes, handle_cb&& cb)
{
    namespace fs = runtime::file;
    uint32_t pflags;
    switch (flags & (fs::of_read_write | fs::of_read | fs::of_write)) {
    case fs::of_read:
        pflags = 0x01;
        break;
    case fs::of_write:
        pflags = 0x02;
        break;
    case fs::of_read_write:
        pflags = 0x03;
        break;
    default:
        ::exceptions_namespace::BUG_exception::raise("invalid access mode in #%d flags", int(flags));
    }
    if (flags & fs::of_create)
        pflags |= 0x08;
    if (flags & fs::of_truncate)
        pflags |= 0x10;
    if (flags & fs::of_exclusive)
        pflags |= 0x20;
    packet_writer_t w =
        begin(packet::open, packet_writer_t::string_size(path) + 4 + packet_writer_t::attributes_size(attributes));
    w.add_string(path);
    w.add_uint32(pflags);
    w.add_attributes(attributes);
    return make<handle_request_t>(std::move(w), std::move(cb));
}

sh_async_t close(std::string&& handle) { return std::make_shared<close_request_t>(one_string(packet::close, handle)); }

sh_async_t read(const std::string& handle, unsigned long long offset, unsigned int length, data_cb&& cb)
{
    packet_writer_t w = begin(packet::read, packet_writer_t::string_size(handle) + 12);
    w.add_string(handle);
    w.add_uint64(offset);
    w.add_uint32(length);
    return make<data_request_t>(std::move(w), std::move(cb));
}

sh_async_t write(const std::string& handle, unsigned long long offset, network::request_queue&& data, status_cb&& cb)
{
    const size_t size = data.total_size();
    if (size > UINT32_MAX)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "data size below 4 GiB");
    packet_writer_t w = begin(packet::write, packet_writer_t::string_size(handle) + 12);
    w.add_string(handle);
    w.add_uint64(offset);
    w.add_uint32(uint32_t(size));
    w.append(std::move(data));
    return make<status_request_t>(std::move(w), std::move(cb));
}

sh_async_t lstat(std::string&& path, attrs_cb&& cb)
{
    return make<attrs_request_t>(one_string(packet::lstat, path), std::move(cb));
}
sh_async_t fstat(std::string&& handle, attrs_cb&& cb)
{
    return make<attrs_request_t>(one_string(packet::fstat, handle), std::move(cb));
}
sh_async_t stat(std::string&& path, attrs_cb&& cb)
{
    return make<attrs_request_t>(one_string(packet::stat, path), std::move(cb));
}
sh_async_t opendir(std::string&& path, handle_cb&& cb)
{
    return make<handle_request_t>(one_string(packet::opendir, path), std::move(cb));
}
sh_async_t readdir(const std::string& handle, name_cb&& cb)
{
    return make<name_request_t>(one_string(packet::readdir, handle), std::move(cb));
}
sh_async_t remove(std::string&& path, status_cb&& cb)
{
    return make<status_request_t>(one_string(packet::remove, path), std::move(cb));
}
sh_async_t rmdir(std::string&& path, status_cb&& cb)
{
    return make<status_request_t>(one_string(packet::rmdir, path), std::move(cb));
}
sh_async_t mkdir(std::string&& path, attributes_t&& attributes, status_cb&& cb)
{
    packet_writer_t w =
        begin(packet::mkdir, packet_writer_t::string_size(path) + packet_writer_t::attributes_size(attributes));
    w.add_string(path);
    w.add_attributes(attributes);
    return make<status_request_t>(std::move(w), std::move(cb));
}
sh_async_t rename(std::string&& from, std::string&& to, status_cb&& cb)
{
    packet_writer_t w = begin(packet::rename, packet_writer_t::string_size(from) + packet_writer_t::string_size(to));
    w.add_string(from);
    w.add_string(to);
    return make<status_request_t>(std::move(w), std::move(cb));
}

}  // namespace ops

client_t::client_t(peer_state_t::sender_t sender, std::string name)
{
    state_.sender = std::move(sender);
    state_.name = std::make_shared<const std::string>(std::move(name));
}

client_t::~client_t()
{
    auto complete = [](const ops::sh_async_t& r, const error_t& status) {
        try {
            r->on_status(status);
        } catch (...) {
        }
        r->set_done();
    };
    if (deferred_)
        for (const auto& r : *deferred_)
            complete(r, ops::no_connection);
    for (const auto& [id, r] : pending_)
        complete(r, ops::connection_lost);
    deferred_.reset();
    pending_.clear();
}

void client_t::send(ops::sh_async_t request)
{
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        if (deferred_) {
            deferred_->push_back(std::move(request));
            return;
        }
    }
    packet_writer_t packet = request->build();
    uint32_t id;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        id = ++last_id_;
        pending_.emplace(id, request);
    }
    packet.set_id(id);
    state_.send(packet);
}

void client_t::flush_deferred()
{
    std::list<ops::sh_async_t> waiting;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        if (!deferred_) {
            guard.release();
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "deferred_");
        }
        waiting = std::move(*deferred_);
        deferred_.reset();
    }
    for (auto& r : waiting)
        send(std::move(r));
}

ops::sh_async_t client_t::take(uint32_t id)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        guard.release();
        network::proto::exceptions_namespace::sftp_error::raise("unknown command id #%u", id);
    }
    ops::sh_async_t r = std::move(found->second);
    pending_.erase(found);
    return r;
}

void client_t::send_init()
{
    packet_writer_t w(packet::init);
    w.begin(4);
    w.add_uint32(protocol_version);
    state_.send(w);
}

void client_t::dispatch(const runtime::lstr_t& bytes)
{
    using namespace commands;
    runtime::lstr_t data = bytes;
    packet_context_t head_context{0, 5};
    parser_t head(head_context, {field::u32});
    if (data.size() < 5 || !head.parse(data))
        exceptions_namespace::bad_message::raise("unexpected end of packet #%u", 0u);
    packet_context_t context{uint8_t(data[0]), head.u32(0)};
    data.pop_front();
    --context.remaining;
    if (context.type == packet::version) {
        parser_t version(context, {field::u32});
        if (!version.parse(data))
            exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context.type));
        state_.version = version.u32(0);
        flush_deferred();
        return;
    }
    parser_t id_field(context, {field::u32});
    if (!id_field.parse(data))
        exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context.type));
    const ops::sh_async_t request = take(id_field.u32(0));
    auto need = [&](if_parser_t& p) {
        if (!p.parse(data))
            exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context.type));
    };
    switch (context.type) {
    case packet::status: {
        parser_t p(context, {field::u32, field::string, field::string});
        need(p);
        request->on_status(error_t{p.u32(0), p.string(1), p.string(2)});
        request->set_done();
        break;
    }
    case packet::handle: {
        parser_t p(context, {field::string});
        need(p);
        std::string handle = p.string(0);
        request->on_handle(std::move(handle));
        break;
    }
    case packet::data: {
        // The data may exceed the string cap: read its length, then take it whole.
        parser_t p(context, {field::u32});
        need(p);
        const uint32_t length = p.u32(0);
        if (length > context.remaining || length > data.size())
            exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context.type));
        request->on_data(data.cut_front(length));
        break;
    }
    case packet::name: {
        parser_t count(context, {field::u32});
        need(count);
        for (uint32_t n = count.u32(0); n; --n) {
            parser_t names(context, {field::string, field::string});
            attributes_parser_t attrs(context);
            need(names);
            need(attrs);
            name_t entry{attrs.attributes(), names.string(0), names.string(1)};
            if (!request->on_name(std::move(entry)))
                break;
        }
        request->set_done();
        break;
    }
    case packet::attrs: {
        attributes_parser_t attrs(context);
        need(attrs);
        attributes_t a = attrs.attributes();
        request->on_attrs(std::move(a));
        request->set_done();
        break;
    }
    default:
        network::proto::exceptions_namespace::sftp_error::raise("unexpected packet type #%u", unsigned(context.type));
    }
}

}  // namespace network::proto::sftp
