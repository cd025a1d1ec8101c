#include "proto/text/cmd_parser.hpp"

#include <cstring>

#include "proto/start/statics.hpp"
#include "proto/text/attach_file_writer.hpp"
#include "proto/text/errors.hpp"
#include "proto/text/secrets.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"

namespace network::proto {

namespace {

using exceptions_namespace::internal_parser_violation;
using runtime::lstr_t;
namespace logging = runtime::logging;

uint32_t read_u32(const lstr_t& text) { return static_cast<uint32_t>(runtime::numbers::parse(text, 0, typeid(uint32_t))); }

// Number errors quote the text they read.
std::string cause_text(const std::exception& e) { return wire_text(lstr_t(e.what())); }

}  // namespace

cmd_parser::cmd_parser(parser_owner_t* owner, bool has_seq, const char* tag)
    : owner_(owner), has_seq_(has_seq), tag_(tag)
{
    reset();
}

void cmd_parser::reset()
{
    state_ = has_seq_ ? state_t::st_init : state_t::st_params;
    writer_.reset();
    name_.clear();
    if (body_.capacity())
        std::vector<char>().swap(body_);
    seq_text_.clear();
    header_.clear();
    has_body_ = false;
    body_length_ = 0;
    params_ = lstr_t();
}

size_t cmd_parser::feed(const char* data, size_t length)
{
    struct hold_t {
        cmd_parser* parser;
        ~hold_t() { parser->receiver_.reset(); }
    } hold{this};
    receiver_ = owner_->receiver.lock();
    lstr_t rest(data, length);
    while (!rest.empty() && !owner_->hold) {
        switch (state_) {
        case state_t::st_init:
            st_init(rest);
            break;
        case state_t::st_params:
            st_params(rest);
            break;
        case state_t::st_params_r:
            st_params_r(rest);
            break;
        case state_t::st_body:
            st_body(rest);
            break;
        case state_t::st_body_want_r:
            st_body_want_r(rest);
            break;
        case state_t::st_body_want_n:
            st_body_want_n(rest);
            break;
        }
    }
    return length - rest.size();
}

void cmd_parser::st_init(lstr_t& data)
{
    if (data[0] == ' ') {
        data.pop_front();
    } else {
        const size_t blank = data.find(' ');
        const size_t part = blank == lstr_t::npos ? data.len : blank;
        // Bounded, so that a peer cannot make the number so far re-read on
        // every chunk cost more than a few bytes.
        if (seq_text_.size() + part > max_seq_text) {
            seq_text_.append(data.ptr, std::min(part, max_seq_text + 1 - seq_text_.size()));
            internal_parser_violation::raise("unable to convert part of sequence number \"%s\" to uint because of %s",
                                             wire_text(lstr_t(seq_text_)).c_str(), "more than 20 characters");
        }
        seq_text_.append(data.ptr, part);
        if (blank == lstr_t::npos) {
            data = lstr_t();
            try {
                read_u32(lstr_t(seq_text_));
            } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
                internal_parser_violation::raise_because(e,
                                                         "unable to convert part of sequence number \"%s\" to uint "
                                                         "because of %s",
                                                         wire_text(lstr_t(seq_text_)).c_str(), cause_text(e).c_str());
            }
            return;
        }
        data.cut_front(blank + 1);
    }
    // The number itself may be a credential command's name when the peer
    // sends none: its parameters are the rest.
    const auto rest = [&] {
        return has_secret_parameters(lstr_t(seq_text_)) ? std::string("***") : quoted_rest(data);
    };
    uint32_t seq = 0;
    try {
        seq = read_u32(lstr_t(seq_text_));
    } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
        internal_parser_violation::raise_because(
            e, "unable to convert sequence number \"%s\" to number (rest: '%s') because of %s",
            wire_text(lstr_t(seq_text_)).c_str(), rest().c_str(), cause_text(e).c_str());
    }
    if (seq != owner_->incoming)
        internal_parser_violation::raise("invalid sequence number %s, must be %u (rest: '%s')",
                                         wire_text(lstr_t(seq_text_)).c_str(), owner_->incoming, rest().c_str());
    ++owner_->incoming;
    header_.clear();
    state_ = state_t::st_params;
}

void cmd_parser::append_header(const char* data, size_t length)
{
    if (header_.size() + length >= max_header + 1)
        internal_parser_violation::raise("command header exceed maximum header size");
    header_.insert(header_.end(), data, data + length);
}

void cmd_parser::st_params(lstr_t& data)
{
    const size_t cr = data.find('\r');
    if (cr == lstr_t::npos) {
        append_header(data.ptr, data.len);
        data = lstr_t();
        return;
    }
    append_header(data.ptr, cr);
    data.cut_front(cr + 1);
    state_ = state_t::st_params_r;
}

// A warning whose format begins with the parser's and the command's names.
#define DESCRIPTOR_WARN(format, ...)                                                                                   \
    logging::log_at(logging::SS_P2TEXTPROTO, logging::LL_WARNING, format, owner_->name.c_str(),                        \
                    shown_name().c_str() __VA_OPT__(, ) __VA_ARGS__)

void cmd_parser::split_header()
{
    lstr_t header = lstr_t(header_.data(), header_.size()).trim();
    const lstr_t name = header.cut(' ', false);
    header.skip(' ');
    if (name.empty())
        internal_parser_violation::raise("command name not found");
    name_ = name.to_string();
    auto* const events = receiver();
    if (!events || !events->wants_body_descriptor(name_)) {
        params_ = header;
        return;
    }
    lstr_t rest = header;
    const lstr_t descriptor = rest.cut(' ', false);
    rest.skip(' ');
    const std::string shown_descriptor = wire_text(descriptor);
    const int n = static_cast<int>(shown_descriptor.size());
    if (descriptor.empty()) {
        DESCRIPTOR_WARN("%s: command %s data descriptor missed");
        params_ = header;
    } else if (descriptor.len == 1 && (descriptor[0] == 'n' || descriptor[0] == 'N')) {
        params_ = rest;
    } else if (descriptor[0] != 't' && descriptor[0] != 'T') {
        DESCRIPTOR_WARN("%s: command %s data descriptor missed instead of \"%.*s\"", n, shown_descriptor.data());
        params_ = header;
    } else {
        try {
            body_length_ = read_u32(lstr_t(descriptor.ptr + 1, descriptor.len - 1));
            has_body_ = true;
            params_ = rest;
        } catch (const ::exceptions_namespace::number_format_exception::shell&) {
            DESCRIPTOR_WARN("%s: command %s data descriptor \"%.*s\" is invalid", n, shown_descriptor.data());
            params_ = header;
        }
    }
}

#undef DESCRIPTOR_WARN

void cmd_parser::st_params_r(lstr_t& data)
{
    if (data[0] != '\n')
        internal_parser_violation::raise("unable to find \\n symbol after \\r after \"%.*s\" command",
                                         static_cast<int>(shown_name().size()), shown_name().data());
    data.pop_front();
    split_header();
    state_ = state_t::st_body;
    body_.clear();
    if (!has_body_) {
        complete(std::nullopt);
        return;
    }
    if (auto* const events = receiver())
        events->on_command(current_seq(), body_length_, params_);
    if (!writer_) {
        if (body_length_ > max_memory_body)
            internal_parser_violation::raise("command %s body of %u bytes exceeds the limit of %u bytes in memory",
                                             shown_name().c_str(), body_length_, max_memory_body);
        body_.reserve(body_length_);
    }
}

void cmd_parser::st_body(lstr_t& data)
{
    const uint64_t before = writer_ ? writer_->count() : body_.size();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(body_length_ - before, data.len));
    if (writer_)
        writer_->put(data.ptr, take);
    else
        body_.insert(body_.end(), data.ptr, data.ptr + take);
    data.cut_front(take);
    const uint64_t received = before + take;
    if (received == body_length_)
        state_ = state_t::st_body_want_r;
    if (auto* const events = receiver())
        events->on_body_progress(body_length_, static_cast<uint32_t>(received));
}

void cmd_parser::st_body_want_r(lstr_t& data)
{
    if (data[0] != '\r')
        internal_parser_violation::raise("unable to find \\r after command \"%.*s\" body",
                                         static_cast<int>(shown_name().size()), shown_name().data());
    data.pop_front();
    state_ = state_t::st_body_want_n;
}

void cmd_parser::st_body_want_n(lstr_t& data)
{
    if (data[0] != '\n')
        internal_parser_violation::raise("unable to find \\n after \\r after command \"%.*s\" body",
                                         static_cast<int>(shown_name().size()), shown_name().data());
    data.pop_front();
    complete(body_length_);
}

void cmd_parser::complete(std::optional<uint32_t> body_length)
{
    struct reset_guard_t {
        cmd_parser* parser;
        ~reset_guard_t() { parser->reset(); }
    } guard{this};
    log_command();
    auto* const events = receiver();
    if (!body_length && events)
        events->on_command(current_seq(), std::nullopt, params_);
    ++commands_received;
    if (events)
        events->on_command_complete(current_seq(), body_length, params_, body_);
}

void cmd_parser::log_command() const
{
    auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_TRACE3);
    if (!h)
        return;
    const std::string header = has_secret_parameters(runtime::lstr_t(name_))
                                   ? name_ + " ***"
                                   : wire_text(lstr_t(header_.data(), header_.size()), max_header);
    if (has_seq_)
        logging::message(h, "%s: %s <%u %.*s>", owner_->name.c_str(), tag_, current_seq(),
                         static_cast<int>(header.size()), header.data());
    else
        logging::message(h, "%s: %s <%.*s>", owner_->name.c_str(), tag_, static_cast<int>(header.size()), header.data());
}

std::string cmd_parser::shown_name() const { return wire_text(lstr_t(name_)); }

void cmd_parser::attach_body_file(const char* path, bool append)
{
    writer_ = std::make_shared<attach_file_writer>(lstr_t(path), false, append);
    if (auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_DEBUG3))
        logging::message(h, "%s: store %s body to file \"%s\"", owner_->name.c_str(), shown_name().c_str(), path);
}

void cmd_parser::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    writer_ = std::move(writer);
    if (writer_)
        writer_->set_count(0);
    if (auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_DEBUG3))
        logging::message(h, "%s: custom writer set for %s body", owner_->name.c_str(), shown_name().c_str());
}

}  // namespace network::proto
