#pragma once
// The server's messages to the station's users as the rest of the agent sees
// them: opens or closes the messages database as the enterprise setting
// showSrvMessages says, moves to a fresh file when the current one is damaged,
// purges old messages once a minute, keeps the last five administrator
// messages in memory, and republishes every change as a signal for the local
// client links.
//
// io thread only; the database's worker reaches the store through handlers
// posted to the io_context. Owned by the service owner, which passes the
// settings it reads through `settings_t`.

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "agent/core/messages_db.hpp"
#include "network/timers/steady.hpp"
#include "schemas/message.pb.h"

class qe_server_messages_store_t : public qe_server_messages_db_t::delegate_t {
public:
    using strings_t = qe_server_messages_db_t::strings_t;
    using notifications_t = qe_server_messages_db_t::notifications_t;
    using sortings_t = qe_server_messages_db_t::sortings_t;
    using strings_callback_t = qe_server_messages_db_t::strings_callback_t;
    using notifications_callback_t = qe_server_messages_db_t::notifications_callback_t;

    // The settings the store reads, each asked for when it is needed.
    struct settings_t {
        // The agent's var_lib_dir: the directory of the database files.
        std::function<std::string()> var_lib_dir;
        // The agent's srv_msg_autoremove: age in milliseconds beyond which
        // messages are purged; below 1000 nothing is purged.
        std::function<std::uint64_t()> srv_msg_autoremove;
        // The enterprise agent section's showSrvMessages (false when absent).
        std::function<bool()> show_srv_messages;
    };

    static constexpr std::size_t admin_messages_kept = 5;
    // Ticks (10 ns) between purges.
    static constexpr std::int64_t purge_period = 60 * 100'000'000LL;

    qe_server_messages_store_t(boost::asio::io_context& io, settings_t settings);
    ~qe_server_messages_store_t() override;
    qe_server_messages_store_t(const qe_server_messages_store_t&) = delete;
    qe_server_messages_store_t& operator=(const qe_server_messages_store_t&) = delete;

    // Opens or closes the database as showSrvMessages says. The database opens
    // its file on its worker: show_notifications_changed(true) follows the
    // open. A newest file that cannot be opened or prepared is set aside for
    // the next number, with an Error line; a file that cannot be opened
    // otherwise (or a fresh one that cannot) closes the store again, with an
    // Error line and show_notifications_changed(false). Throws zv::ErrorCode
    // EC_BAD_CONFIG (by value) for a directory that cannot be one and
    // std::out_of_range for a numbered file beyond the 32-bit range.
    void configure();
    // From the opening on (work asked meanwhile waits for the open) until the
    // store closes.
    bool is_open() const { return database_ != nullptr; }

    // The file name for a file number: srv_messages.db, srv_messages_<n>.db.
    static std::string file_name(std::int32_t number);
    // The path of the file in use (or last used).
    std::string database_path() const;

    // From the connector: dropped while closed.
    void add_notification(const qe::Notification& notification);
    void add_admin_message(const zv::Message& message);
    // Oldest first, at most admin_messages_kept.
    const std::list<zv::Message>& admin_messages() const { return admin_messages_; }

    // Forwarded to the database while open (lists only when not empty);
    // nothing otherwise.
    void remove(const strings_t& uuids);
    void mark_as_read(const strings_t& uuids);
    void remove_all();
    void mark_as_read_all();

    // While closed, the callback is called later on the io thread with
    // EC_INVALID_STATE and an empty result; never inside the call.
    void load_servers(strings_callback_t callback);
    void load_stations(strings_callback_t callback);
    void load_unread_uuids(strings_callback_t callback);
    void load_notification_uuids(const qe::NotificationFilter& filter, strings_callback_t callback);
    void load_notifications(const qe::NotificationFilter& filter, std::uint64_t limit, const sortings_t& sorting,
                            const boost::optional<qe::Notification>& after, notifications_callback_t callback);

    boost::signals2::signal<void(bool)> show_notifications_changed;
    boost::signals2::signal<void(const notifications_t&)> notifications_added;
    boost::signals2::signal<void(const strings_t&)> notifications_removed;
    boost::signals2::signal<void(const strings_t&)> notifications_marked_as_read;
    boost::signals2::signal<void()> notifications_removed_all;
    boost::signals2::signal<void()> notifications_marked_as_read_all;
    boost::signals2::signal<void()> admin_messages_changed;
    boost::signals2::signal<void(const std::exception_ptr&)> database_error;

    // Whether a database failure means the file itself is bad (damaged, not a
    // database, unreadable, unopenable), so that a fresh file must replace it.
    // Failures of a request (constraint, range, size, preparing) and a lack of
    // descriptors, memory or disk space keep the file.
    static bool replaces_file(const std::exception_ptr& error);

    // The delegate of the database.
    void on_inserted(const notifications_t& notifications) override;
    void on_removed(const strings_t& uuids) override;
    void on_marked_as_read(const strings_t& uuids) override;
    void on_removed_all() override;
    void on_marked_as_read_all() override;
    void on_error(const std::exception_ptr& error) override;

private:
    // `fresh`: the file replaces a damaged one, and is not set aside in turn.
    void open_database(bool fresh);
    void open_file(bool fresh);
    void on_opened(const std::exception_ptr& failure, bool fresh);
    void close_database();
    void create_database_directory();
    std::int32_t largest_file_number() const;
    void arm_purge_timer();
    void on_purge_timer(const boost::system::error_code& error);
    template <typename Callback>
    void answer_closed(Callback callback);

    boost::asio::io_context& io_;
    settings_t settings_;
    network::timers::sh_steady purge_timer_;
    std::unique_ptr<qe_server_messages_db_t> database_;
    std::list<zv::Message> admin_messages_;
    std::string database_directory_;
    std::int32_t file_number_ = 0;
    // Handlers of the purge timer hold it weakly: a store gone ends them.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};
