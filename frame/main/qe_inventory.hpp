#pragma once
// Interim service owner: only the configuration-daemon link and the two
// signals, enough to start, send the first configuration request and stop
// with the right status. The agent core's service owner replaces it.
//
// Everything runs on the io_context's thread; handlers hold weak references.

#include "schemas/error.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// The link to the configuration daemon: frames of a 4-byte length in host
// order and one serialized message.
class qe_configd_tie_t : public boost::enable_shared_from_this<qe_configd_tie_t> {
public:
    qe_configd_tie_t(boost::asio::io_context& io, std::function<void(zv::ErrorCode)> on_failure);

    // Takes the inherited socket and starts reading; throws a system error
    // "assign" for a descriptor it cannot take.
    void assign(int fd);
    void send_get_config_request();
    void close();

private:
    void read_header();
    void read_body(uint32_t size);

    boost::asio::local::stream_protocol::socket socket_;
    std::function<void(zv::ErrorCode)> on_failure_;
    std::array<unsigned char, 4> header_{};
    std::vector<unsigned char> body_;
};

class qe_inventory_t : public boost::enable_shared_from_this<qe_inventory_t> {
public:
    // Builds the owner; opens no file, socket or timer.
    static boost::shared_ptr<qe_inventory_t> create(boost::asio::io_context& io);

    qe_configd_tie_t& get_configd_tie() { return *configd_tie_; }
    boost::asio::io_context& get_io_context() { return io_; }

    // Closes the link and throws `code` out of io_context::run.
    void stop(zv::ErrorCode code);

private:
    explicit qe_inventory_t(boost::asio::io_context& io);
    void wait_signals();

    boost::asio::io_context& io_;
    boost::asio::signal_set sighup_;
    boost::asio::signal_set sigterm_;
    boost::shared_ptr<qe_configd_tie_t> configd_tie_;
    bool stopping_ = false;
};
