#pragma once
// The message link of every local conversation of the agent: a connected
// unix-domain stream socket carrying protobuf messages in frames of a 4-byte
// body length (host byte order) and the body.
//
// A user derives from the link and from std::enable_shared_from_this of its own
// class, attaches a connected socket and calls async_read_header once; the link
// then keeps one read outstanding and at most one write. A read takes whatever
// the socket holds, up to the buffer's room, and every whole frame in it is
// handed to on_message in turn before the next read, so a burst of frames costs
// one read; the bytes of a frame not yet complete stay for the next one.
// Everything runs on the io thread; every pending operation holds shared_self,
// which keeps the link alive until its completion has run. The user closes the
// link through the socket (or close()); afterwards every completion ends
// silently, so no callback follows the close, and the buffers are released.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <memory>
#include <poll.h>
#include <string>

// What the link needs of its socket beyond the asio stream operations.
template <typename Socket>
struct basic_socket_traits {
    static bool is_open(const Socket& socket) { return socket.is_open(); }
    // Cancels and closes; errors are of no interest to a link going away.
    static void close(Socket& socket)
    {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    static void cancel(Socket& socket)
    {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
    // The peer has closed or reset the connection: nothing sent reaches it.
    // A peer that only shut down its sending side still reads.
    static bool peer_gone(Socket& socket)
    {
        pollfd descriptor{socket.native_handle(), 0, 0};
        return ::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0;
    }
};

template <typename Socket, typename Traits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t {
public:
    using socket_type = Socket;
    using socket_ptr = std::shared_ptr<Socket>;

    // The largest body in either direction, the same for every link.
    static constexpr std::uint32_t max_message_size = 67108864;
    // The receive and send buffers keep at most this capacity between frames:
    // a large frame's array goes once the frame is through.
    static constexpr std::uint64_t usual_buffer_capacity = 65536;
    // The least room a read offers: a receive buffer that has held no larger
    // frame is this large. Small, since every client link holds one.
    static constexpr std::uint64_t read_size = 8192;
    // Most frames one handler hands on; the rest follow from a posted one, so
    // that a burst of small frames lets other handlers run.
    static constexpr unsigned frames_per_handler = 64;
    // Most bytes a link lets wait behind the write in progress by default.
    // Room for a few frames of the largest size: a peer that lets that much pile
    // up does not read, and the link is closed with a warning instead of growing.
    static constexpr std::uint64_t default_pending_limit = 4 * (std::uint64_t{max_message_size} + 4);

    // An owned byte array whose capacity grows by half again and never shrinks.
    // Sizes are 64-bit: the pending frames of a link may sum past 4 GiB before
    // the limit is checked.
    class buffer_t {
    public:
        buffer_t() = default;
        buffer_t(const buffer_t&) = delete;
        buffer_t& operator=(const buffer_t&) = delete;

        // Makes the size n. Below n the capacity becomes
        // max(floor(capacity * 1.5), n); unless `discard`, the first
        // min(old size, n) bytes survive a new array.
        void resize(std::uint64_t n, bool discard);
        // The capacity resize(n) leaves.
        std::uint64_t capacity_for(std::uint64_t n) const;
        // Frees the array: capacity and size 0.
        void release();
        void swap(buffer_t& other) noexcept;

        std::uint64_t capacity() const { return capacity_; }
        std::uint64_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::uint8_t* data() { return data_.get(); }
        const std::uint8_t* data() const { return data_.get(); }

    private:
        std::uint64_t capacity_ = 0;
        std::uint64_t size_ = 0;
        std::unique_ptr<std::uint8_t[]> data_;
    };

    explicit cf_basic_ipc_link_t(std::uint64_t pending_limit = default_pending_limit);
    cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
    cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;
    virtual ~cf_basic_ipc_link_t();

    // The socket exists and its descriptor is valid.
    bool is_open() const;

    void attach(socket_ptr socket) { socket_ = std::move(socket); }
    const socket_ptr& socket() const { return socket_; }
    // Closes the socket; pending completions then end without callbacks.
    void close();
    // Prefix of the link's own log lines (the user's, e.g. "Client 0x1f: ").
    void set_log_prefix(std::string prefix) { log_prefix_ = std::move(prefix); }

    // Starts reading frames; called once after attaching the socket, the link
    // goes on after each message unless reading_held.
    void async_read_header();
    // Goes on with the next frame, which may have arrived already, when reading
    // was held after a message and no longer is; from a posted handler, never
    // inside the call.
    void resume_reading();
    // Whether the peer has closed the connection, seen without reading
    // (while reading is held).
    bool peer_gone() const { return is_open() && Traits::peer_gone(*socket_); }

    // Frames and queues `message` and starts a write unless one is in progress;
    // frames queued during a write leave together in the next one. Throws
    // boost::system::system_error (EC_BAD_MESSAGE_SIZE, "async_send_message")
    // for an encoded size above max_message_size, queueing nothing. A closed
    // link drops the message. When the queued bytes would pass the pending
    // limit, the peer is not reading: the link logs a warning, closes, and
    // reports no_buffer_space to on_error from a posted handler.
    void async_send_message(const google::protobuf::Message& message);

    // Bytes queued behind the write in progress, and in that write.
    std::uint64_t pending_size() const { return pending_.size(); }
    std::uint64_t in_flight_size() const { return in_flight_.size(); }
    // The capacities of the link's buffers together, both ways.
    std::uint64_t held_size() const { return receive_.capacity() + pending_.capacity() + in_flight_.capacity(); }

protected:
    // One complete body, parsed in place from the receive buffer. The stream
    // is valid only during the call, which is never entered again from inside
    // itself.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // The link failed (a cancelled operation is no failure). The base neither
    // closes nor retries: what follows is the user's decision.
    virtual void on_error(const boost::system::error_code& error) = 0;
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_self() = 0;

    // Asked before a buffer grows by `more` bytes. A refusal closes the link,
    // which then reports no_buffer_space to on_error (from a posted handler
    // when the growth was a send); the user logs why it refused.
    virtual bool may_grow(std::uint64_t /*more*/) { return true; }
    // The buffers shrank by `less` bytes.
    virtual void on_shrunk(std::uint64_t /*less*/) {}

    // Asked after each message: while true the link reads no further frame,
    // until the user calls resume_reading. A held link keeps no operation
    // outstanding of its own: the user keeps it alive meanwhile.
    virtual bool reading_held() const { return false; }

    // Logs one of the link's own Warnings (the prefix included).
    virtual void log_warning(const std::string& text);

    virtual void on_send_started() {}
    virtual void on_send_completed() {}
    virtual void on_send_drained() {}

private:
    // Reads into the room after the unread bytes, enough for the frame they
    // begin.
    void start_read();
    void on_read(const boost::system::error_code& error, std::uint64_t filled);
    // Hands every whole frame of the unread bytes to on_message, then reads on
    // unless the link was closed, failed or is held.
    void deliver_frames();
    // Frees what a held link's consumed frames took beyond the usual capacity.
    void drop_consumed();
    // Delivers from a posted handler unless the link is closed or held by then.
    void post_delivery();
    void send_pending();
    void on_written(const boost::system::error_code& error);
    // Whether a completion may go on: the link is open and the operation
    // succeeded. A closed link releases its buffers; a failure goes to fail.
    bool completed_on_open_link(const boost::system::error_code& error);
    void fail(const boost::system::error_code& error);
    void overflow(std::uint64_t wanted);
    // Closes and reports no_buffer_space from a posted handler.
    void close_for_lack_of_room();
    // resize through may_grow; false when refused.
    bool grow(buffer_t& buffer, std::uint64_t n, bool discard);
    // Frees the array, through on_shrunk.
    void release(buffer_t& buffer);
    // Frees an idle buffer whose capacity passed the usual one.
    void trim(buffer_t& buffer);
    // Frees what no outstanding operation still points into.
    void release_idle_buffers();

    std::uint64_t pending_limit_;
    std::string log_prefix_;
    socket_ptr socket_;
    // Received bytes, of which the first delivered_ have been handed on.
    buffer_t receive_;
    std::uint64_t delivered_ = 0;
    buffer_t pending_;
    buffer_t in_flight_;
    // A read, a posted resumption or on_message uses the receive buffer.
    bool reading_ = false;
    bool writing_ = false;
    // Nothing reads on because reading_held said so.
    bool held_ = false;
};

// The agent's one instantiation, compiled once in the library.
using cf_ipc_socket_t = boost::asio::local::stream_protocol::socket;
extern template class cf_basic_ipc_link_t<cf_ipc_socket_t>;
using cf_ipc_link_t = cf_basic_ipc_link_t<cf_ipc_socket_t>;

// The debug text of an IPC message with every secret masked, for the lines
// "Message will be sent: [" ... "]" and "Message received: [" ... "]".
std::string ipc_debug_text(const google::protobuf::Message& message);
