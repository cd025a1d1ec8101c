#pragma once
// The client's end of a local client connection, for tests that run the
// agent's side on their own io_context: frames requests, collects answers
// without blocking, and notices the end of the connection.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "network/timers/manual_time.hpp"
#include "schemas/qeagent_client_ipc.pb.h"

class client_end_t {
public:
    explicit client_end_t(int fd = -1) : fd_(fd)
    {
        if (fd_ >= 0)
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~client_end_t() { close(); }
    client_end_t(const client_end_t&) = delete;
    client_end_t& operator=(const client_end_t&) = delete;

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    void send_raw(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    static std::string frame(const std::string& body)
    {
        const auto size = static_cast<std::uint32_t>(body.size());
        std::string out(4, '\0');
        std::memcpy(out.data(), &size, 4);
        return out + body;
    }
    void send(const qe::ClientMessage& request) { send_raw(frame(request.SerializeAsString())); }

    // Reads what is there; false once the agent has closed the connection.
    bool pump()
    {
        char chunk[65536];
        for (;;) {
            const auto n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                eof_ = true;
            break;
        }
        while (buffer_.size() >= 4) {
            std::uint32_t size;
            std::memcpy(&size, buffer_.data(), 4);
            if (buffer_.size() < 4 + std::size_t{size})
                break;
            qe::ServerMessage m;
            EXPECT_TRUE(m.ParseFromArray(buffer_.data() + 4, static_cast<int>(size)));
            messages_.push_back(std::move(m));
            buffer_.erase(0, 4 + std::size_t{size});
        }
        return !eof_;
    }
    bool closed() const { return eof_; }
    std::deque<qe::ServerMessage>& messages() { return messages_; }

    // Runs `io` until a message or the end arrives; the message, or one with
    // no tag set.
    qe::ServerMessage next(boost::asio::io_context& io)
    {
        network::timers::run_until(io, [&] {
            pump();
            return !messages_.empty() || eof_;
        });
        if (messages_.empty())
            return {};
        auto m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }
    // Runs `io` until the agent closes the connection.
    bool wait_closed(boost::asio::io_context& io)
    {
        return network::timers::run_until(io, [&] { return !pump(); });
    }

private:
    int fd_;
    bool eof_ = false;
    std::string buffer_;
    std::deque<qe::ServerMessage> messages_;
};

inline qe::ClientMessage request(qe::ClientMessage::ClientMessageTag tag)
{
    qe::ClientMessage m;
    m.set_tag(tag);
    return m;
}

inline qe::ClientMessage request(qe::ClientMessage::ClientMessageTag tag, std::uint64_t serial)
{
    auto m = request(tag);
    m.set_serial(serial);
    return m;
}
