// The requests the SFTP server serves: each command reads its fields while
// the body arrives, calls one VFS operation when the packet is complete and
// sends one reply. A request that fails once its id is known is answered
// with a STATUS whose code tells the kind of failure.

#include <algorithm>
#include <array>
#include <exception>

#include "proto/detail/log.hpp"
#include "proto/sftp/body_writer.hpp"
#include "proto/sftp/errors.hpp"
#include "proto/sftp/field_parser.hpp"
#include "proto/sftp/packet_writer.hpp"
#include "proto/sftp/server.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/unicode/charset.hpp"

namespace network::proto::sftp {

namespace commands {

namespace {

using runtime::lstr_t;
namespace fs = runtime::file;

// The most bytes one READ hands back, so that the whole reply stays within
// 256 KiB, the largest packet common clients take; a shorter read is legal.
constexpr uint32_t max_read_length = 256 * 1024 - 1024;

const lstr_t language("en");

void send_status(server_t& server, uint32_t id, uint32_t code, const std::string& message)
{
    packet_writer_t w(packet::status);
    w.begin(8 + packet_writer_t::string_size(message) + packet_writer_t::string_size(language));
    w.add_uint32(id);
    w.add_uint32(code);
    w.add_string(message);
    w.add_string(language);
    server.state().send(w);
}

void send_handle(server_t& server, uint32_t id, const std::string& handle)
{
    packet_writer_t w(packet::handle);
    w.begin(4 + packet_writer_t::string_size(handle));
    w.add_uint32(id);
    w.add_string(handle);
    server.state().send(w);
}

void send_attrs(server_t& server, uint32_t id, const attributes_t& attrs)
{
    packet_writer_t w(packet::attrs);
    w.begin(4 + packet_writer_t::attributes_size(attrs));
    w.add_uint32(id);
    w.add_attributes(attrs);
    server.state().send(w);
}

std::string utf8(const char* text)
{
    try {
        return unicode::local::native_to_utf8(text);
    } catch (...) {
        return text;
    }
}

// The common part of every request: the id, the server and the fields.
class request_t : public if_command_t {
public:
    request_t(const std::shared_ptr<server_t>& server, packet_context_t& context, std::vector<uint8_t> meta)
        : server_(server), context_(context), fields_(context, std::move(meta))
    {
        if (!server_)
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "peer");
    }

    uint32_t min_version() const override { return protocol_version; }

    feed_t feed(lstr_t& data) override
    {
        try {
            return parse(data) ? read_all : more;
        } catch (...) {
            if (!id_set_)
                throw;
            answer_failure();
            return failed;
        }
    }

    void execute() override
    {
        try {
            process();
        } catch (...) {
            answer_failure();
        }
    }

protected:
    virtual bool parse(lstr_t& data) { return fields_.parse(data); }
    virtual void process() = 0;

    void take_id()
    {
        id_ = fields_.u32(0);
        id_set_ = true;
    }
    server_t& server() { return *server_; }
    void status(uint32_t code, const std::string& message = {}) { send_status(*server_, id_, code, message); }

    std::shared_ptr<server_t> server_;
    packet_context_t& context_;
    parser_t fields_;
    uint32_t id_ = 0;
    bool id_set_ = false;

private:
    // Within a catch block: the STATUS for the exception being handled.
    void answer_failure()
    {
        using namespace network::proto::sftp::exceptions_namespace;
        try {
            throw;
        } catch (const file_not_found::shell& e) {
            status(status::no_such_file, utf8(e.what()));
        } catch (const not_supported::shell& e) {
            status(status::op_unsupported, utf8(e.what()));
        } catch (const std::exception& e) {
            exceptions::log_exception(0, runtime::logging::SS_P2SFTP, "Unable to execute command because of %s", &e);
            status(status::failure, utf8(exceptions::std_exception_text(e).c_str()));
        } catch (...) {
            exceptions::log_exception(0, runtime::logging::SS_P2SFTP, "Unable to execute command because of %s",
                                      nullptr);
            status(status::failure, ::exceptions::EX_general_error);
        }
    }
};

// A request of one path or handle string.
class one_string_t : public request_t {
public:
    one_string_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string})
    {
    }

protected:
    const std::string& text() const { return fields_.string(1); }
};

class init_t final : public if_command_t {
public:
    init_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : server_(server), context_(context), version_(context, {field::u32}),
          pair_(context, {field::string, field::string})
    {
    }
    uint32_t min_version() const override { return 0; }
    feed_t feed(lstr_t& data) override
    {
        if (!version_.complete() && !version_.parse(data))
            return more;
        while (context_.remaining) {
            if (!pair_.parse(data))
                return more;
            proto::detail::log_at(runtime::logging::SS_P2SFTP, runtime::logging::LL_DEBUG3,
                                  "%s: received extension \"%s\" (%s)", server_->state().name->c_str(),
                                  pair_.string(0).c_str(), pair_.string(1).c_str());
            pair_.clear();
        }
        return read_all;
    }
    void execute() override
    {
        const uint32_t version = std::min(version_.u32(0), protocol_version);
        server_->state().version = version;
        packet_writer_t w(packet::version);
        w.begin(4);
        w.add_uint32(version);
        server_->state().send(w);
    }

private:
    std::shared_ptr<server_t> server_;
    packet_context_t& context_;
    parser_t version_;
    parser_t pair_;
};

class open_t final : public request_t {
public:
    open_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string, field::u32}), attrs_(context)
    {
    }

private:
    enum : uint32_t { p_read = 0x1, p_write = 0x2, p_append = 0x4, p_creat = 0x8, p_trunc = 0x10, p_excl = 0x20 };

    bool parse(lstr_t& data) override { return (fields_.complete() || fields_.parse(data)) && attrs_.parse(data); }
    void process() override
    {
        take_id();
        const uint32_t pflags = fields_.u32(2);
        fs::oflags_t flags = 0;
        switch (pflags & (p_read | p_write)) {
        case p_read:
            flags = fs::of_read;
            break;
        case p_write:
            flags = fs::of_write;
            break;
        case p_read | p_write:
            flags = fs::of_read_write;
            break;
        default:
            ::exceptions_namespace::BUG_exception::raise("invalid access mode in #%u pflags", pflags);
        }
        if (pflags & p_creat)
            flags |= fs::of_create;
        if (pflags & p_trunc)
            flags |= fs::of_truncate;
        if (pflags & p_excl)
            flags |= fs::of_exclusive;
        if (pflags & p_append)
            return status(status::op_unsupported, "O_APPEND not supported");
        send_handle(server(), id_, server().open(fields_.string(1), flags, attrs_.attributes()));
    }

    attributes_parser_t attrs_;
};

class close_t final : public one_string_t {
public:
    using one_string_t::one_string_t;

private:
    void process() override
    {
        take_id();
        server().close(text());
        status(status::ok);
    }
};

class read_t final : public request_t {
public:
    read_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string, field::u64, field::u32})
    {
    }

private:
    void process() override
    {
        take_id();
        network::request_queue data =
            server().read(fields_.string(1), fields_.u64(2), std::min(fields_.u32(3), max_read_length));
        const size_t size = data.total_size();
        if (!size)
            return status(status::eof);
        packet_writer_t w(packet::data);
        w.begin(8);
        w.add_uint32(id_);
        w.add_uint32(uint32_t(size));
        w.append(std::move(data));
        server().state().send(w);
    }
};

// Streams its data to the VFS piece by piece as it arrives.
class write_t final : public request_t {
public:
    write_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string, field::u64, field::u32})
    {
    }

private:
    bool parse(lstr_t& data) override
    {
        if (finished_)
            return true;
        if (!id_set_) {
            if (!fields_.parse(data))
                return false;
            take_id();
            offset_ = fields_.u64(2);
            left_ = fields_.u32(3);
            if (left_ > context_.remaining)
                exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context_.type));
        }
        while (left_) {
            if (data.empty())
                return false;
            const uint32_t n = uint32_t(std::min<size_t>(left_, data.size()));
            server().write(fields_.string(1), offset_, data.cut_front(n));
            left_ -= n;
            context_.remaining -= n;
            offset_ += n;
        }
        finished_ = true;
        status(status::ok);
        return true;
    }
    void process() override {}

    uint64_t offset_ = 0;
    uint32_t left_ = 0;
    bool finished_ = false;
};

// STAT, LSTAT and FSTAT: the attributes the VFS fills.
template <void (server_t::*Op)(const std::string&, attributes_t&)>
class stat_base_t final : public one_string_t {
public:
    using one_string_t::one_string_t;

private:
    void process() override
    {
        take_id();
        attributes_t attrs;
        (server().*Op)(text(), attrs);
        send_attrs(server(), id_, attrs);
    }
};

class opendir_t final : public one_string_t {
public:
    using one_string_t::one_string_t;

private:
    void process() override
    {
        take_id();
        send_handle(server(), id_, server().opendir(text()));
    }
};

class readdir_t final : public one_string_t {
public:
    using one_string_t::one_string_t;

private:
    void process() override
    {
        take_id();
        static const size_t bundle = runtime::switches::number("ZRVCSD_SFTP_NAME_BUNDLE_SIZE");
        std::vector<name_t> entries;
        name_t entry;
        while (entries.size() < bundle && server().readdir(text(), entry)) {
            entries.push_back(std::move(entry));
            entry = name_t();
        }
        if (entries.empty())
            return status(status::eof);
        packet_writer_t w(packet::name);
        w.begin(8);
        w.add_uint32(id_);
        w.add_uint32(uint32_t(entries.size()));
        for (const auto& e : entries) {
            w.reserve(packet_writer_t::name_size(e));
            w.add_name_entry(e);
        }
        server().state().send(w);
    }
};

// REMOVE and RMDIR: one path, STATUS 0.
template <void (server_t::*Op)(const std::string&)>
class path_op_t final : public one_string_t {
public:
    using one_string_t::one_string_t;

private:
    void process() override
    {
        take_id();
        (server().*Op)(text());
        status(status::ok);
    }
};

class mkdir_t final : public request_t {
public:
    mkdir_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string}), attrs_(context)
    {
    }

private:
    bool parse(lstr_t& data) override { return (fields_.complete() || fields_.parse(data)) && attrs_.parse(data); }
    void process() override
    {
        take_id();
        server().mkdir(fields_.string(1), attrs_.attributes());
        status(status::ok);
    }

    attributes_parser_t attrs_;
};

class rename_t final : public request_t {
public:
    rename_t(const std::shared_ptr<server_t>& server, packet_context_t& context)
        : request_t(server, context, {field::u32, field::string, field::string})
    {
    }

private:
    void process() override
    {
        take_id();
        server().rename(fields_.string(1), fields_.string(2));
        status(status::ok);
    }
};

template <class C>
sh_command_t create(const std::shared_ptr<server_t>& server, packet_context_t& context)
{
    return std::make_shared<C>(server, context);
}

using creator_t = command_table<server_t>::creator_t;

// The served packet types; every other type has no command.
const std::pair<uint8_t, creator_t> served[] = {
    {packet::init, &create<init_t>},
    {packet::open, &create<open_t>},
    {packet::close, &create<close_t>},
    {packet::read, &create<read_t>},
    {packet::write, &create<write_t>},
    {packet::lstat, &create<stat_base_t<&server_t::lstat>>},
    {packet::fstat, &create<stat_base_t<&server_t::fstat>>},
    {packet::opendir, &create<opendir_t>},
    {packet::readdir, &create<readdir_t>},
    {packet::remove, &create<path_op_t<&server_t::remove>>},
    {packet::mkdir, &create<mkdir_t>},
    {packet::rmdir, &create<path_op_t<&server_t::rmdir>>},
    {packet::stat, &create<stat_base_t<&server_t::stat>>},
    {packet::rename, &create<rename_t>},
};

}  // namespace

}  // namespace commands

template <>
command_table<server_t>::creator_t command_table<server_t>::find(uint8_t type)
{
    for (const auto& [t, creator] : commands::served)
        if (t == type)
            return creator;
    return nullptr;
}

}  // namespace network::proto::sftp
