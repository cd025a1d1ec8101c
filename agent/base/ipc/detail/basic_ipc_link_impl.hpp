#pragma once
// The link's member definitions, for an instantiation over another socket type.

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "frame/app/error_category.hpp"
#include "frame/log/agent_log.hpp"

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::buffer_t::resize(std::uint64_t n, bool discard)
{
    if (capacity_ < n) {
        const std::uint64_t capacity = capacity_for(n);
        auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (!discard && size_ > 0)
            std::memcpy(fresh.get(), data_.get(), std::min(size_, n));
        data_ = std::move(fresh);
        capacity_ = capacity;
    }
    size_ = n;
}

template <typename Socket, typename Traits>
std::uint64_t cf_basic_ipc_link_t<Socket, Traits>::buffer_t::capacity_for(std::uint64_t n) const
{
    if (capacity_ >= n)
        return capacity_;
    return std::max(static_cast<std::uint64_t>(static_cast<double>(capacity_) * 1.5), n);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::buffer_t::release()
{
    data_.reset();
    capacity_ = 0;
    size_ = 0;
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::buffer_t::swap(buffer_t& other) noexcept
{
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
}

template <typename Socket, typename Traits>
cf_basic_ipc_link_t<Socket, Traits>::cf_basic_ipc_link_t(std::uint64_t pending_limit) : pending_limit_(pending_limit)
{
}

template <typename Socket, typename Traits>
cf_basic_ipc_link_t<Socket, Traits>::~cf_basic_ipc_link_t() = default;

template <typename Socket, typename Traits>
bool cf_basic_ipc_link_t<Socket, Traits>::is_open() const
{
    return socket_ && Traits::is_open(*socket_);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::close()
{
    if (socket_)
        Traits::close(*socket_);
    release_idle_buffers();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_read_header()
{
    start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::start_read()
{
    const std::uint64_t kept = receive_.size() - delivered_;
    if (delivered_ > 0) {
        std::memmove(receive_.data(), receive_.data() + delivered_, kept);
        receive_.resize(kept, true);
        delivered_ = 0;
    }
    if (kept == 0)
        trim(receive_);
    // A read never passes the end of a frame beyond the usual capacity, so
    // that its array can go as soon as the frame is through.
    std::uint64_t wanted = std::max(read_size, std::min(receive_.capacity(), usual_buffer_capacity));
    if (kept >= 4) {
        std::uint32_t length;
        std::memcpy(&length, receive_.data(), sizeof length);
        wanted = std::max(wanted, 4 + std::uint64_t{length});
    }
    if (!grow(receive_, wanted, false)) {
        close_for_lack_of_room();
        return;
    }
    reading_ = true;
    socket_->async_read_some(boost::asio::buffer(receive_.data() + kept, wanted - kept),
                             [this, self = shared_self(), kept](const boost::system::error_code& error, std::size_t n) {
                                 on_read(error, kept + n);
                             });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::on_read(const boost::system::error_code& error, std::uint64_t filled)
{
    reading_ = false;
    receive_.resize(filled, true);
    if (!completed_on_open_link(error))
        return;
    deliver_frames();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::deliver_frames()
{
    for (unsigned handed = 0;; ++handed) {
        const std::uint64_t unread = receive_.size() - delivered_;
        if (unread < 4)
            break;
        std::uint32_t length;
        std::memcpy(&length, receive_.data() + delivered_, sizeof length);
        if (length == 0 || length > max_message_size) {
            fail(zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE));
            return;
        }
        if (unread - 4 < length)
            break;
        if (handed == frames_per_handler) {
            post_delivery();
            return;
        }
        {
            // The stream points into the receive buffer: a close inside
            // on_message must leave it in place until the call returns.
            reading_ = true;
            google::protobuf::io::ArrayInputStream input(receive_.data() + delivered_ + 4, static_cast<int>(length));
            on_message(input);
            reading_ = false;
        }
        delivered_ += 4 + std::uint64_t{length};
        if (!is_open()) {
            release_idle_buffers();
            return;
        }
        if (reading_held()) {
            held_ = true;
            drop_consumed();
            return;
        }
    }
    start_read();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::drop_consumed()
{
    if (delivered_ < receive_.size())
        return;
    receive_.resize(0, true);
    delivered_ = 0;
    trim(receive_);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::resume_reading()
{
    if (!held_ || !is_open() || reading_held())
        return;
    held_ = false;
    // Posted: the frames already received must not reach on_message inside
    // the user's call.
    post_delivery();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::post_delivery()
{
    reading_ = true;
    boost::asio::post(socket_->get_executor(), [this, self = shared_self()] {
        reading_ = false;
        if (!is_open())
            release_idle_buffers();
        else if (reading_held())
            held_ = true;
        else
            deliver_frames();
    });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::async_send_message(const google::protobuf::Message& message)
{
    const std::uint64_t n = message.ByteSizeLong();
    if (n > max_message_size)
        throw boost::system::system_error(zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE), "async_send_message");
    if (!is_open()) {
        release_idle_buffers();
        return;
    }
    const std::uint64_t old = pending_.size();
    const std::uint64_t wanted = old + 4 + n;
    // A frame always fits behind an empty queue, so the limit never refuses
    // a message by its size alone.
    if (old > 0 && wanted > pending_limit_) {
        overflow(old);
        return;
    }
    if (!grow(pending_, wanted, false)) {
        close_for_lack_of_room();
        return;
    }
    const auto length = static_cast<std::uint32_t>(n);
    std::memcpy(pending_.data() + old, &length, sizeof length);
    message.SerializeWithCachedSizesToArray(pending_.data() + old + 4);
    send_pending();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::send_pending()
{
    if (writing_ || !in_flight_.empty())
        return;
    if (pending_.empty()) {
        on_send_drained();
        return;
    }
    in_flight_.swap(pending_);
    pending_.resize(0, true);
    on_send_started();
    writing_ = true;
    boost::asio::async_write(
        *socket_, boost::asio::buffer(in_flight_.data(), in_flight_.size()),
        [this, self = shared_self()](const boost::system::error_code& error, std::size_t) { on_written(error); });
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::on_written(const boost::system::error_code& error)
{
    writing_ = false;
    // A failed write keeps its data: the in-flight buffer stays non-empty and
    // no later write starts, since the base never retries.
    if (!completed_on_open_link(error))
        return;
    in_flight_.resize(0, true);
    trim(in_flight_);
    on_send_completed();
    send_pending();
}

template <typename Socket, typename Traits>
bool cf_basic_ipc_link_t<Socket, Traits>::completed_on_open_link(const boost::system::error_code& error)
{
    if (!is_open()) {
        release_idle_buffers();
        return false;
    }
    if (error) {
        fail(error);
        return false;
    }
    return true;
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::fail(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    on_error(error);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::overflow(std::uint64_t waiting)
{
    log_warning(log_prefix_ + "IPC peer reads nothing: " + std::to_string(waiting) +
                " bytes wait to be sent, closing the link");
    close_for_lack_of_room();
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::log_warning(const std::string& text)
{
    cf_log(cf_log_t::Warning, text);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::close_for_lack_of_room()
{
    close();
    boost::asio::post(socket_->get_executor(),
                      [self = shared_self()] { self->on_error(make_error_code(boost::asio::error::no_buffer_space)); });
}

template <typename Socket, typename Traits>
bool cf_basic_ipc_link_t<Socket, Traits>::grow(buffer_t& buffer, std::uint64_t n, bool discard)
{
    const std::uint64_t more = buffer.capacity_for(n) - buffer.capacity();
    if (more > 0 && !may_grow(more))
        return false;
    try {
        buffer.resize(n, discard);
    } catch (...) {
        if (more > 0)
            on_shrunk(more);
        throw;
    }
    return true;
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::release(buffer_t& buffer)
{
    const std::uint64_t less = buffer.capacity();
    buffer.release();
    if (less > 0)
        on_shrunk(less);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::trim(buffer_t& buffer)
{
    if (buffer.capacity() > usual_buffer_capacity)
        release(buffer);
}

template <typename Socket, typename Traits>
void cf_basic_ipc_link_t<Socket, Traits>::release_idle_buffers()
{
    release(pending_);
    if (!writing_)
        release(in_flight_);
    if (!reading_) {
        release(receive_);
        delivered_ = 0;
    }
}
