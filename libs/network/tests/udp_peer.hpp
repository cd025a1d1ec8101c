#pragma once
// A datagram peer on 127.0.0.1 (port 0) that counts the search requests it
// reads and answers the last sender as a server, an agent or another server
// would.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

struct udp_peer_t {
    explicit udp_peer_t(boost::asio::io_context& io)
        : socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        socket.non_blocking(true);
    }
    // Requests read so far (drained); the last sender is kept.
    int requests()
    {
        char buffer[512];
        boost::system::error_code ec;
        while (socket.receive_from(boost::asio::buffer(buffer), last, 0, ec), !ec)
            ++count;
        return count;
    }
    void answer(const std::string& bytes) { socket.send_to(boost::asio::buffer(bytes), last); }
    boost::asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }

    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint last;
    int count = 0;
};
