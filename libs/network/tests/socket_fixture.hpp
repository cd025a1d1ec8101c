#pragma once
// Plain blocking peers for data socket tests: a listening TCP socket on
// 127.0.0.1 port 0 or a unix-domain socket in a temporary directory, and
// byte-exact reads with a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <string>

#include "network/start/statics.hpp"
#include "network/timers/manual_time.hpp"
#include "temp_dir.hpp"

namespace socket_test {

using namespace std::chrono_literals;

// Reads until `size` bytes came, the peer closed or `limit` passed.
inline std::string read_bytes(int fd, size_t size, std::chrono::milliseconds limit = 5s)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (out.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// True when the peer closed (EOF) within `limit`.
inline bool sees_eof(int fd, std::chrono::milliseconds limit = 5s)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

inline void write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// A listening peer: TCP on 127.0.0.1 (port 0) or unix-domain at a path.
class peer_t {
public:
    peer_t() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        spec_ = "tcp://127.0.0.1:" + std::to_string(port_);
    }
    explicit peer_t(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        spec_ = "unx://" + path;
    }
    ~peer_t()
    {
        if (conn_ >= 0)
            ::close(conn_);
        ::close(fd_);
    }
    peer_t(const peer_t&) = delete;
    peer_t& operator=(const peer_t&) = delete;

    const std::string& spec() const { return spec_; }
    int port() const { return port_; }
    // The accepted connection (waits at most 5 s).
    int accept()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return -1;
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_;
    }
    void close_connection()
    {
        ::close(conn_);
        conn_ = -1;
    }

private:
    int fd_;
    int conn_ = -1;
    int port_ = 0;
    std::string spec_;
};

// A blocking TCP client connected to 127.0.0.1:`port`; -1 when the connect fails.
inline int connect_tcp(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP port on 127.0.0.1 where nothing listens.
inline int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = 5s)
{
    return network::timers::run_until(io, done, limit);
}

}  // namespace socket_test
