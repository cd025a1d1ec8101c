#pragma once
// One local user-interface client on the agent's client socket: its requests
// about the server's messages (load, list, mark read, remove) and the
// administrator messages, answered from the server-messages store, and, once
// it subscribes, every later change.
//
// Made by `create` for each accepted connection and held only by its own
// outstanding socket operations and store queries; io thread only. A client
// that does not read its answers is not read either: the link takes its next
// request once the last query is answered and its waiting answers are below
// the links' limit. A client that shuts down its sending side still gets the
// answers to every request read before that; the link closes once they are
// written. A bad request or a failed link closes the connection (a Warning line, under the limit the server's
// links share); nothing a client sends ends the agent. Changes are taken only
// from peers that may change messages for every user (qe_client_peer_t);
// others get the change's event tag with an error and a Warning line.

#include <boost/signals2/connection.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "agent/core/client_links.hpp"
#include "agent/core/client_peer.hpp"
#include "agent/core/messages_store.hpp"
#include "schemas/qeagent_client_ipc.pb.h"

class qe_client_tie_t : public cf_ipc_link_t, public std::enable_shared_from_this<qe_client_tie_t> {
public:
    // Most values a load's filter may hold (servers, stations and types
    // together), and most sort keys (one per sortable field).
    static constexpr int max_filter_values = 1000;
    static constexpr int max_sort_keys = 9;
    // The largest row count a load may ask for: the store's integers are
    // signed 64-bit.
    static constexpr std::uint64_t max_limit = 0x7fff'ffff'ffff'ffff;

    // Makes the link, gives it the socket and starts reading. The link counts
    // in `links` (the server's, or one of its own) while it exists.
    static std::shared_ptr<qe_client_tie_t>
    create(qe_server_messages_store_t& store, std::shared_ptr<cf_ipc_socket_t> socket, const qe_client_peer_t& peer,
           std::shared_ptr<qe_client_links_t> links = std::make_shared<qe_client_links_t>());

    qe_client_tie_t(qe_server_messages_store_t& store, const qe_client_peer_t& peer,
                    std::shared_ptr<qe_client_links_t> links = std::make_shared<qe_client_links_t>());
    ~qe_client_tie_t() override;

    // "Client 0x" and the link's number in lower-case hexadecimal.
    const std::string& name() const { return name_; }
    const qe_client_peer_t& peer() const { return peer_; }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }
    bool may_grow(std::uint64_t more) override { return links_->reserve(member_, more); }
    void on_shrunk(std::uint64_t less) override { links_->release(member_, less); }
    // While one of its queries is answered, or its answers waiting to be sent
    // reach the links' limit, the link reads no further request.
    bool reading_held() const override;
    void on_send_completed() override { resume_reading(); }
    void on_send_drained() override;
    void log_warning(const std::string& text) override;

private:
    using server_message_t = qe::ServerMessage;
    using tag_t = qe::ServerMessage::ServerMessageTag;

    // The link as the links count it: a member object derived from that
    // interface alone, beside the framed link the tie derives from (see
    // agent/core/owner_update.hpp for why).
    class links_member_t final : public qe_client_links_t::member_t {
    public:
        explicit links_member_t(qe_client_tie_t& tie) : tie_(tie) {}
        void close_over_limit(std::uint64_t held, std::uint64_t cap) override { tie_.close_over_limit(held, cap); }
        void close_for_newer() override { tie_.close_for_newer(); }

    private:
        qe_client_tie_t& tie_;
    };

    void close_over_limit(std::uint64_t held, std::uint64_t cap);
    void close_for_newer();

    void dispatch(const qe::ClientMessage& request);
    void subscribe_to_show_notifications();
    void load_notifications(const qe::ClientMessage& request);
    void load_notification_uuids(const qe::ClientMessage& request);
    void remove_notifications(const qe::ClientMessage& request);
    void mark_as_read_notifications(const qe::ClientMessage& request);
    void remove_notifications_all(const qe::ClientMessage& request);
    void mark_as_read_notifications_all(const qe::ClientMessage& request);
    void get_servers(const qe::ClientMessage& request);
    void get_stations(const qe::ClientMessage& request);
    void get_unread_uuids(const qe::ClientMessage& request);
    void subscribe_to_admin_messages();

    // Whether the peer may make the change `request` asks for; otherwise the
    // refusal is answered with the change's event tag.
    bool allowed(const qe::ClientMessage& request, tag_t event);
    // Whether a load's limit, filter and sort keys stay within the caps; otherwise
    // the load is answered with an error.
    bool within_caps(const qe::ClientMessage& request, tag_t answer);
    // A completion for a store query: answers `tag` with `serial`, the
    // result through `fill`, unless the client has gone. It keeps the link
    // alive until it is called (reading is held meanwhile), and lets go of it
    // then, on the io thread.
    template <typename Result, typename Fill>
    auto answer(tag_t tag, std::uint64_t serial, Fill fill);

    void send_show_notifications_info(bool open);
    void send_notifications_alarm(const std::exception_ptr& error);
    void send_notifications_added(const qe_server_messages_store_t::notifications_t& notifications);
    void send_notifications_removed(const qe_server_messages_store_t::strings_t& uuids);
    void send_notifications_marked_as_read(const qe_server_messages_store_t::strings_t& uuids);
    void send_notifications_removed_all();
    void send_notifications_marked_as_read_all();
    void send_admin_messages();
    // Hands `message` to the link; an answer the link cannot frame closes
    // this client with a Warning line.
    void send(const server_message_t& message);

    // After the end of the requests: closes once every request read is
    // answered and every answer written, or at once when the client is gone.
    void close_when_answered();

    void subscribe_notifications();
    void unsubscribe_notifications();
    void log(int level, const std::string& text) const;
    // A Warning about this connection, under the limit all links share.
    void warn(const std::string& text);

    qe_server_messages_store_t& store_;
    qe_client_peer_t peer_;
    std::shared_ptr<qe_client_links_t> links_;
    links_member_t member_{*this};
    std::uint32_t number_;
    std::string name_;
    // Store queries not answered yet.
    std::size_t queries_ = 0;
    // The end of the client's requests was read: it sends no more.
    bool requests_ended_ = false;
    boost::signals2::connection show_notifications_changed_;
    boost::signals2::connection notifications_added_;
    boost::signals2::connection notifications_removed_;
    boost::signals2::connection notifications_marked_as_read_;
    boost::signals2::connection notifications_removed_all_;
    boost::signals2::connection notifications_marked_as_read_all_;
    boost::signals2::connection database_error_;
    boost::signals2::connection admin_messages_changed_;
};
