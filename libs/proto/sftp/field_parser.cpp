#include "proto/sftp/field_parser.hpp"

#include "proto/sftp/errors.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::sftp::commands {

namespace {

uint32_t get32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

[[noreturn]] void end_of_packet(const packet_context_t& context)
{
    exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context.type));
}

}  // namespace

parser_t::parser_t(packet_context_t& context, std::vector<uint8_t> meta) : context_(context), meta_(std::move(meta))
{
    if (meta_.empty())
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                     "meta_.size() && \"parser cannot be empty\"");
    values_.resize(meta_.size());
}

void parser_t::clear()
{
    for (auto& v : values_)
        v = std::monostate();
    next_ = 0;
}

void parser_t::take(uint64_t n)
{
    if (context_.remaining == 0 || n > context_.remaining)
        end_of_packet(context_);
    context_.remaining -= uint32_t(n);
}

size_t parser_t::read_string(runtime::lstr_t& data, std::string& out)
{
    if (data.size() < 4)
        return 0;
    const uint32_t length = get32(data.ptr);
    if (data.size() - 4 < length)
        return 0;
    out.assign(data.ptr + 4, length);
    data.cut_front(4 + size_t(length));
    return 4 + size_t(length);
}

bool parser_t::parse(runtime::lstr_t& data)
{
    while (next_ < meta_.size()) {
        switch (meta_[next_]) {
        case field::u32:
            if (context_.remaining < 4)
                end_of_packet(context_);
            if (data.size() < 4)
                return false;
            take(4);
            values_[next_] = get32(data.ptr);
            data.cut_front(4);
            break;
        case field::u64:
            if (context_.remaining < 8)
                end_of_packet(context_);
            if (data.size() < 8)
                return false;
            take(8);
            values_[next_] = uint64_t(get32(data.ptr)) << 32 | get32(data.ptr + 4);
            data.cut_front(8);
            break;
        case field::string: {
            if (context_.remaining < 4)
                end_of_packet(context_);
            if (data.size() < 4)
                return false;
            const uint32_t length = get32(data.ptr);
            if (length > max_string_length || uint64_t(length) + 4 > context_.remaining)
                end_of_packet(context_);
            std::string text;
            const size_t n = read_string(data, text);
            if (!n)
                return false;
            take(n);
            values_[next_] = std::move(text);
            break;
        }
        default:
            ::exceptions_namespace::BUG_exception::raise("unexpected meta #%d", int(meta_[next_]));
        }
        ++next_;
    }
    return true;
}

const parser_t::value_t& parser_t::field(unsigned index, uint8_t type) const
{
    if (!(index < meta_.size()))
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                     "index < meta_.size() && \"index out of meta\"");
    if (meta_[index] != type)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                     "meta_[index] == type && \"meta type mismatch\"");
    return values_[index];
}

void attributes_parser_t::clear()
{
    flags_parser_.clear();
    flags_ = 0;
    state_ = reading_flags;
    pbody_.reset();
    pext_.reset();
    extensions_left_ = 0;
    attributes_ = attributes_t();
}

bool attributes_parser_t::parse(runtime::lstr_t& data)
{
    if (state_ == reading_flags) {
        if (!flags_parser_.parse(data))
            return false;
        flags_ = flags_parser_.u32(0);
        std::vector<uint8_t> meta;
        if (flags_ & attributes_t::f_size)
            meta.push_back(field::u64);
        if (flags_ & attributes_t::f_uidgid)
            meta.insert(meta.end(), {field::u32, field::u32});
        if (flags_ & attributes_t::f_permissions)
            meta.push_back(field::u32);
        if (flags_ & attributes_t::f_acmodtime)
            meta.insert(meta.end(), {field::u32, field::u32});
        if (flags_ & attributes_t::f_extended)
            meta.push_back(field::u32);
        if (meta.empty()) {
            state_ = done;
            return true;
        }
        pbody_ = std::make_unique<parser_t>(context_, std::move(meta));
        state_ = reading_body;
    }
    if (state_ == reading_body) {
        if (!pbody_)
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                         "pbody_ && \"missed attributes body parser\"");
        if (!pbody_->parse(data))
            return false;
        unsigned i = 0;
        if (flags_ & attributes_t::f_size)
            attributes_.set_size(pbody_->u64(i++));
        if (flags_ & attributes_t::f_uidgid) {
            attributes_.uid = pbody_->u32(i++);
            attributes_.gid = pbody_->u32(i++);
            attributes_.has_uid = attributes_.has_gid = true;
        }
        if (flags_ & attributes_t::f_permissions)
            attributes_.set_permissions(pbody_->u32(i++));
        if (flags_ & attributes_t::f_acmodtime) {
            const uint32_t atime = pbody_->u32(i++);
            attributes_.set_times(atime, pbody_->u32(i++));
        }
        if (flags_ & attributes_t::f_extended) {
            extensions_left_ = pbody_->u32(i++);
            // Each pair takes at least two empty strings.
            if (uint64_t(extensions_left_) * 8 > context_.remaining)
                exceptions_namespace::bad_message::raise("unexpected end of packet #%u", unsigned(context_.type));
            pext_ = std::make_unique<parser_t>(context_, std::vector<uint8_t>{field::string, field::string});
        }
        state_ = extensions_left_ ? reading_extensions : done;
    }
    if (state_ == reading_extensions) {
        if (!pext_)
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                         "pext_ && \"missed attributes extensions parser\"");
        while (extensions_left_) {
            if (!pext_->parse(data))
                return false;
            attributes_.extensions.emplace_back(pext_->string(0), pext_->string(1));
            pext_->clear();
            --extensions_left_;
        }
        state_ = done;
    }
    return state_ == done;
}

}  // namespace network::proto::sftp::commands
