#pragma once
// The scanning-service test peer (testing/scanner/scanner.py) as a child
// process: it listens on a unix socket in a temporary folder, reports every
// message the agent sends as a JSON line on its standard output and takes
// commands on its standard input (messages to send, raw bytes, close).
//
//   scanner_peer_t peer({"--manual"});
//   auto socket = peer.connect(io);
//   peer.send(message);                 // a ServerMessage, complete or not
//   ASSERT_TRUE(peer.wait_received(io, 1));

#include "schemas/lumbra_client_ipc.pb.h"
#include "socket_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <google/protobuf/util/json_util.h>

#include "child_process.hpp"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

class scanner_peer_t {
public:
    explicit scanner_peer_t(std::vector<std::string> options = {})
        : socket_path_(dir_ / "lumbra.sock"),
          db_path_(dir_ / "threats.db"),
          peer_(arguments(options), {.pipe_input = true, .pipe_output = true})
    {
        ::fcntl(peer_.output(), F_SETFL, O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (bool ended = false; !listening_ && !ended && std::chrono::steady_clock::now() < deadline;) {
            ended = peer_.finished();
            pollfd p{peer_.output(), POLLIN, 0};
            ::poll(&p, 1, ended ? 0 : 50);
            pull();
        }
        if (!listening_)
            throw std::runtime_error("the scanner peer did not start");
    }
    scanner_peer_t(const scanner_peer_t&) = delete;
    scanner_peer_t& operator=(const scanner_peer_t&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    const std::string& db_path() const { return db_path_; }
    const socket_dir_t& dir() const { return dir_; }

    // A socket of `io` connected to the peer.
    boost::asio::local::stream_protocol::socket connect(boost::asio::io_context& io)
    {
        boost::asio::local::stream_protocol::socket socket(io);
        socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path_));
        return socket;
    }

    void send(const lm::ServerMessage& message)
    {
        std::string json;
        google::protobuf::util::JsonPrintOptions options;
        options.preserve_proto_field_names = true;
        (void)google::protobuf::util::MessageToJsonString(message, &json, options);
        command("{\"send\": " + json + "}");
    }
    void send_raw_hex(const std::string& hex) { command("{\"raw\": \"" + hex + "\"}"); }
    void close_client() { command("{\"close\": true}"); }

    // Reads the peer's events that have arrived.
    void pull()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(peer_.output(), buffer, sizeof buffer)) > 0)
            raw_.append(buffer, static_cast<size_t>(n));
        std::string::size_type end;
        while ((end = raw_.find('\n')) != std::string::npos) {
            const std::string line = raw_.substr(0, end);
            raw_.erase(0, end + 1);
            if (line.rfind("{\"listening\"", 0) == 0) {
                listening_ = true;
            } else if (line.rfind("{\"closed\"", 0) == 0) {
                ++closed;
            } else if (line.rfind("{\"received\": ", 0) == 0) {
                lm::ClientMessage message;
                const auto body = line.substr(13, line.size() - 14);
                if (!google::protobuf::util::JsonStringToMessage(body, &message).ok())
                    throw std::runtime_error("unreadable event: " + line);
                received.push_back(message);
            }
        }
    }

    // Runs `io` and reads events until `done` holds or the time is up.
    bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
            pull();
        }
        return true;
    }
    bool wait_received(boost::asio::io_context& io, std::size_t count)
    {
        return run_until(io, [&] { return received.size() >= count; });
    }
    std::vector<lm::ClientMessage> received_with(lm::ClientMessage::ClientMessageTag tag) const
    {
        std::vector<lm::ClientMessage> out;
        for (const auto& m : received)
            if (m.tag() == tag)
                out.push_back(m);
        return out;
    }

    std::vector<lm::ClientMessage> received;
    int closed = 0;

private:
    std::vector<std::string> arguments(const std::vector<std::string>& options) const
    {
        std::vector<std::string> args = {"/usr/bin/python3", std::string(TEST_SOURCE_ROOT) + "/testing/scanner/scanner.py",
                                         "--socket", socket_path_, "--db", db_path_, "--exit-on-eof"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    void command(const std::string& line)
    {
        if (!peer_.write(line + "\n"))
            throw std::runtime_error("peer command not written");
    }

    socket_dir_t dir_;
    std::string socket_path_;
    std::string db_path_;
    // Closing its input ends it (--exit-on-eof); it is killed all the same.
    child_process_t peer_;
    std::string raw_;
    bool listening_ = false;
};
