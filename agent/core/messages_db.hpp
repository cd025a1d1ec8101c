#pragma once
// One server-messages database file, worked on by a thread of its own so that
// the io thread never waits for the disk.
//
// Every public operation is called on the io thread, copies its arguments into
// a task and returns at once; the tasks run on the worker in call order, and
// their outcomes come back to the io thread in that order: events through the
// delegate, load results through the callback given with the load. Inserts
// that arrive while an insert task waits join its batch (one transaction, one
// on_inserted).
//
// Destruction joins the worker after the task it is running. Tasks still queued
// are dropped: a dropped load answers its callback with EC_INVALID_STATE, so
// that no caller waits for ever; events already posted are not delivered.

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/core/messages_sql.hpp"

class qe_server_messages_db_t {
public:
    using strings_t = qe_server_messages_sql_t::strings_t;
    using notifications_t = qe_server_messages_sql_t::notifications_t;
    using sortings_t = qe_server_messages_sql_t::sortings_t;
    // A null exception and the result, or the exception and an empty result.
    template <typename Result>
    using callback_t = std::function<void(const std::exception_ptr&, Result)>;
    using strings_callback_t = callback_t<strings_t>;
    using notifications_callback_t = callback_t<notifications_t>;

    // Called on the io thread only.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_inserted(const notifications_t& notifications) = 0;
        virtual void on_removed(const strings_t& uuids) = 0;
        virtual void on_marked_as_read(const strings_t& uuids) = 0;
        virtual void on_removed_all() = 0;
        virtual void on_marked_as_read_all() = 0;
        virtual void on_error(const std::exception_ptr& error) = 0;
    };

    // The worker thread's name, as ps and gdb show it.
    static constexpr const char* worker_name = "srv-messages";

    // The failure of a load that finds no open database (EC_INVALID_STATE).
    static std::exception_ptr no_database_error();

    // Opens (creating) the file; throws qe::sqlite::sqlite_error_t, leaving no
    // thread behind.
    qe_server_messages_db_t(boost::asio::io_context& io, delegate_t& delegate, const std::string& path);
    ~qe_server_messages_db_t();
    qe_server_messages_db_t(const qe_server_messages_db_t&) = delete;
    qe_server_messages_db_t& operator=(const qe_server_messages_db_t&) = delete;

    void insert(qe::Notification notification);
    // Report every requested uuid, also those that were not stored.
    void remove(strings_t uuids);
    void mark_as_read(strings_t uuids);
    void remove_all();
    void mark_as_read_all();
    // Rows whose timestamp is below `cutoff`; on_removed only when there were some.
    void remove_before(std::uint64_t cutoff);

    void load_notifications(qe::NotificationFilter filter, std::uint64_t limit, sortings_t sorting,
                            boost::optional<qe::Notification> after, notifications_callback_t callback);
    void load_notification_uuids(qe::NotificationFilter filter, strings_callback_t callback);
    void load_servers(strings_callback_t callback);
    void load_stations(strings_callback_t callback);
    void load_unread_uuids(strings_callback_t callback);

private:
    // `drop` runs on the io thread for a task that destruction discards.
    struct task_t {
        std::function<void()> run;
        std::function<void()> drop;
    };

    void post_task(task_t task);
    void run();
    // Posts `event` to the delegate unless the database is gone by then.
    void report(std::function<void(delegate_t&)> event);
    void report_error(std::exception_ptr error);
    // A write in one transaction: `body`, then `done` with the delegate.
    void transaction(const std::function<void()>& body, std::function<void(delegate_t&)> done);
    // One transaction applying `change` to each uuid, then `done` with them all.
    void for_each_uuid(strings_t uuids, void (qe_server_messages_sql_t::*change)(const std::string&),
                       void (delegate_t::*done)(const strings_t&));
    template <typename Result>
    void post_load(std::function<Result(qe_server_messages_sql_t&)> load, callback_t<Result> callback);
    void insert_batch();

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    boost::asio::io_context& io_;
    delegate_t* delegate_;
    qe_server_messages_sql_t sql_;
    bool stopping_ = false;
    std::list<task_t> tasks_;
    std::condition_variable tasks_ready_;
    std::mutex tasks_mutex_;
    notifications_t pending_;
    std::mutex pending_mutex_;
    std::thread worker_;
};
