#include "proto/sftp/body_writer.hpp"

#include "proto/detail/log.hpp"
#include "proto/sftp/client.hpp"
#include "proto/sftp/errors.hpp"
#include "proto/sftp/packet_writer.hpp"
#include "proto/sftp/server.hpp"
#include "proto/start/statics.hpp"

namespace network::proto::sftp {

using network::proto::exceptions_namespace::sftp_error;

namespace {

uint32_t get32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

const char* plural(uint32_t n) { return n == 1 ? "" : "s"; }

}  // namespace

void peer_state_t::send(packet_writer_t& writer)
{
    network::request_queue packet = writer.finish();
    const size_t size = packet.total_size();
    const uint32_t after_type = uint32_t(size - 5);
    proto::detail::log_at(runtime::logging::SS_P2SFTP, runtime::logging::LL_DEBUG1, "%s: snd %s (#%u, %u byte%s)",
                          name->c_str(), packet_type_name(writer.type()), unsigned(writer.type()), after_type,
                          plural(after_type));
    if (!sender)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "sender && \"SFTP sender not set\"");
    sender(std::move(packet));
}

template <class P>
void body_writer_t<P>::start_command(uint8_t type)
{
    proto::detail::log_at(runtime::logging::SS_P2SFTP, runtime::logging::LL_DEBUG1, "%s: rcv %s (#%u, %u byte%s)",
                          state_.name->c_str(), packet_type_name(type), unsigned(type), context_.remaining,
                          plural(context_.remaining));
    const auto creator = command_table<P>::find(type);
    if (!creator)
        sftp_error::raise("unexpected packet type #%u", unsigned(type));
    context_.type = type;
    command_ = creator(peer_, context_);
    if (command_->min_version() > state_.version)
        sftp_error::raise("unexpected packet type #%u for version #%u", unsigned(type), state_.version);
}

template <class P>
void body_writer_t<P>::work(runtime::lstr_t& data)
{
    for (;;) {
        if (command_) {
            switch (command_->feed(data)) {
            case commands::if_command_t::read_all:
                if (context_.remaining)
                    sftp_error::raise("unexpected data after command at #%u", context_.remaining);
                done_ = true;
                data = {};
                return;
            case commands::if_command_t::failed:
                failed_ = true;
                data = {};
                return;
            case commands::if_command_t::more:
                if (!context_.remaining)
                    sftp_error::raise("unexpected end of data");
                return;
            }
        }
        if (data.empty())
            return;
        if (!have_length_) {
            if (data.size() < 4)
                return;
            context_.remaining = get32(data.ptr);
            data.cut_front(4);
            have_length_ = true;
            if (!context_.remaining)
                exceptions_namespace::bad_message::raise("unexpected end of packet #%u", 0u);
            if (data.empty())
                return;
        }
        const uint8_t type = uint8_t(data[0]);
        data.pop_front();
        --context_.remaining;
        start_command(type);
    }
}

template <class P>
void body_writer_t<P>::write(const char* bytes, size_t length)
{
    if (failed_ || done_)
        return;
    const bool buffered = !pending_.empty();
    if (buffered)
        pending_.append(bytes, length);
    runtime::lstr_t data = buffered ? runtime::lstr_t(pending_) : runtime::lstr_t(bytes, length);
    work(data);
    if (data.empty())
        pending_.clear();
    else if (!buffered)
        pending_.assign(data.ptr, data.size());
    else
        pending_.erase(0, pending_.size() - data.size());
}

template <class P>
void body_writer_t<P>::complete()
{
    if (failed_)
        return;
    if (!command_)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                     "command_ && \"SFTP command handler not set\"");
    if (context_.remaining || !done_)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!current_length_");
    command_->execute();
}

template class body_writer_t<server_t>;
template class body_writer_t<client_t>;

}  // namespace network::proto::sftp
