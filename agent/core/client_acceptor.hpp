#pragma once
// The agent's server for local user-interface clients: listens on the
// unix-domain socket the configuration names and hands each accepted
// connection to a new client link, which keeps itself alive. The acceptor
// keeps no list of its clients.
//
// The socket is meant for every local user: it is created with mode 0666 from
// the start (bound under umask 0111, never chmod-ed by path). A file at the
// path is removed before binding only when it is a socket owned by the agent's
// user; anything else there is left alone with an Error line. It listens with
// the longest accept queue the system grants. Accept failures
// for lack of descriptors or memory are logged and accepting resumes a second
// later on the runtime's clock. A connection beyond the caps of the links
// (qe_client_links_t: the count, a user's share, the room kept for root and
// the administrators) is accepted and closed at once, or makes room by
// closing the oldest link of the user holding most; its Warning is under the
// limit the links' Warnings share.
//
// Held by a shared pointer; io thread only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "agent/core/client_links.hpp"
#include "agent/core/client_peer.hpp"
#include "network/timers/steady.hpp"

class qe_server_messages_store_t;

class qe_client_acceptor_t : public std::enable_shared_from_this<qe_client_acceptor_t> {
public:
    using stream_protocol_socket = boost::asio::local::stream_protocol::socket;
    // The longest path a unix-domain address takes on every platform of the
    // product (its address field minus the terminating zero).
    static constexpr std::size_t max_path_size = 103;
    // Ticks (10 ns) before accepting again after a lack of resources.
    static constexpr std::int64_t accept_retry_delay = 100'000'000;

    using store_source_t = std::function<qe_server_messages_store_t&()>;

    // `store` gives the server-messages store when a client connects (the
    // owner builds the store after this server); `socket_path` gives the
    // configured client_socket_path; `admin_group` names the group whose
    // members may change messages besides root.
    qe_client_acceptor_t(boost::asio::io_context& io, store_source_t store, std::function<std::string()> socket_path,
                         std::string admin_group, qe_client_links_t::limits_t limits = {});
    ~qe_client_acceptor_t();
    qe_client_acceptor_t(const qe_client_acceptor_t&) = delete;
    qe_client_acceptor_t& operator=(const qe_client_acceptor_t&) = delete;

    // Restarts the server when the configured path differs from the current
    // one; an empty path leaves it off. Throws what listen throws; the new
    // path stays stored then.
    void configure();
    // Throws boost::filesystem::filesystem_error ("unlink", "bind") or
    // boost::system::system_error ("open", ENAMETOOLONG, "listen").
    void listen();
    // Closes the listening socket and removes its file; accepted clients stay.
    void stop();

    const std::string& socket_path() const { return path_; }

    // Tests only: the servers call `hook` between the check of a stale file
    // at the path and its removal.
    static void set_before_unlink_for_tests(std::function<void()> hook);
    const qe_client_links_t& links() const { return *links_; }
    bool is_listening() const { return acceptor_.is_open(); }

private:
    void async_accept();
    void on_accept(const boost::system::error_code& error,
                   const std::shared_ptr<boost::asio::local::stream_protocol::socket>& socket);
    // Unlinks the file at the path when it is, a link not followed, a socket
    // of the agent's user; `strict`: a directory that cannot be searched
    // raises "unlink".
    void remove_socket_file(bool strict);
    // The Warning about a connection that met a cap of the links.
    void warn_at_cap(const qe_client_links_t::admission_t& admission, const qe_client_peer_t& peer);

    boost::asio::io_context& io_;
    store_source_t store_;
    std::function<std::string()> configured_path_;
    std::string admin_group_;
    gid_t admin_gid_ = static_cast<gid_t>(-1);
    std::string path_;
    // Whether this server made the socket file at the path.
    bool bound_ = false;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    network::timers::sh_steady retry_timer_;
    std::shared_ptr<qe_client_links_t> links_;
};

// The installation's administrative group (the CMake setting
// ZV_CLIENT_ADMIN_GROUP): with root, the only peers that may change messages.
const char* qe_client_admin_group();
