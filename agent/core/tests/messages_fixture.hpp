#pragma once
// Shared pieces of the server-messages tests: notifications, a delegate that
// records what reaches the io thread in order, and a second SQLite connection
// to the same file for locking it or changing it behind the agent's back.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "agent/core/messages_db.hpp"
#include "agent/core/messages_store.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"

inline qe::Notification notification(const std::string& uuid, std::uint64_t timestamp = 1000,
                                     const std::string& server = "srv", const std::string& station = "st")
{
    qe::Notification n;
    n.set_uuid(uuid);
    n.set_server(server);
    n.set_subject("subject of " + uuid);
    n.set_body("body of " + uuid);
    n.set_type(qe::QE_ALERT_INFECTION);
    n.set_timestamp(timestamp);
    n.set_station_id("id-" + station);
    n.set_station_name(station);
    n.set_station_ip("10.0.0.1");
    n.set_is_read(false);
    return n;
}

template <typename Repeated>
std::string joined(const Repeated& items)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ",";
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, qe::Notification>)
            out += item.uuid();
        else
            out += item;
    }
    return out;
}

// The zv::ErrorCode a stored exception maps to; EC_OK for none.
inline int error_code_of(const std::exception_ptr& error)
{
    if (!error)
        return zv::EC_OK;
    zv::Error e;
    exception_ptr_to_error(&e, error);
    return e.code();
}

// Every event as one line: "inserted a,b", "removed x", "error <text>", ...
struct recording_delegate_t : qe_server_messages_db_t::delegate_t {
    void on_inserted(const qe_server_messages_db_t::notifications_t& n) override
    {
        events.push_back("inserted " + joined(n));
    }
    void on_removed(const qe_server_messages_db_t::strings_t& u) override { events.push_back("removed " + joined(u)); }
    void on_marked_as_read(const qe_server_messages_db_t::strings_t& u) override
    {
        events.push_back("marked " + joined(u));
    }
    void on_removed_all() override { events.push_back("removed all"); }
    void on_marked_as_read_all() override { events.push_back("marked all"); }
    void on_error(const std::exception_ptr& e) override { events.push_back("error " + exception_ptr_text(e)); }
    std::vector<std::string> events;
};

// A plain connection of the test to the database file.
class side_connection_t {
public:
    explicit side_connection_t(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~side_connection_t() { sqlite3_close(db_); }
    side_connection_t(const side_connection_t&) = delete;
    side_connection_t& operator=(const side_connection_t&) = delete;
    // SQLite's result code.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

// Runs handlers until `done` or five seconds have passed.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    return network::timers::run_until(io, done);
}

// The agent log at Debug into a recording sink, for the life of the object.
struct agent_log_capture_t {
    agent_log_capture_t()
    {
        cf_log_install(sink);
        cf_log_level = cf_log_t::Debug;
    }
    // The lines holding `part`.
    std::vector<std::string> lines_with(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& l : sink->lines)
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
};

// Configures `store` and runs handlers until its database has reported the
// open (the store then shows the notifications) or the store has closed
// again; whether it opened.
inline bool configure_and_open(qe_server_messages_store_t& store, boost::asio::io_context& io)
{
    std::optional<bool> shown;
    boost::signals2::scoped_connection c = store.show_notifications_changed.connect([&](bool open) { shown = open; });
    store.configure();
    return network::timers::run_until(io, [&] { return shown.has_value(); }) && *shown;
}

// Hands `notifications` to the store and waits until it announces them.
inline void add_and_wait(qe_server_messages_store_t& store, boost::asio::io_context& io,
                         const std::vector<qe::Notification>& notifications)
{
    std::size_t added = 0;
    boost::signals2::scoped_connection c = store.notifications_added.connect([&](const auto& n) { added += n.size(); });
    for (const auto& n : notifications)
        store.add_notification(n);
    ASSERT_TRUE(network::timers::run_until(io, [&] { return added == notifications.size(); }));
}

// Enough 1 MiB bodies that loading them all makes an answer above the
// largest frame.
inline std::vector<qe::Notification> oversized_answer()
{
    std::vector<qe::Notification> big;
    for (int i = 0; i < 65; ++i) {
        auto n = notification("n" + std::to_string(i));
        n.set_body(std::string(1 << 20, 'b'));
        big.push_back(std::move(n));
    }
    return big;
}
