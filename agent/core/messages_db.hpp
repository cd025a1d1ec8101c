#pragma once
// One server-messages database file, worked on by a thread of its own so that
// the io thread never waits for the disk, nor for what the path names.
//
// Every public operation is called on the io thread, copies its arguments into
// a task and returns at once. The worker first opens the file, creates the
// table and prepares the statements (qe_server_messages_sql_t: never through a
// link, only a regular file of storage, its journal beside it the same way)
// and reports the open; then the tasks run in call order, and their outcomes
// come back to the io thread in that order: events through the delegate, load
// results through the callback given with the load. Inserts that arrive while
// an insert task waits join its batch (one transaction, one on_inserted).
// After a failed open no task runs: each is dropped.
//
// A load's callback is called once, on the io thread and never inside the
// call: with the result, with the failure and an empty result, or, when its
// task is dropped or the database goes first, with EC_INVALID_STATE.
//
// Destruction joins a worker that waits for work and leaves one that is
// opening or running a task to end on its own (it posts nothing once its
// database is gone), so a worker held in the kernel never holds up the stop.
// Tasks still queued are dropped; events already posted are not delivered.
// The worker holds what it shares with the database by a shared pointer, and
// the SQL (with its connection) is its own.

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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

    using open_callback_t = std::function<void(const std::exception_ptr&)>;

    // Starts the worker on `path` and returns at once; `opened` then gets null
    // or the open's failure (qe::sqlite::sqlite_error_t), on the io thread,
    // unless the database is gone first.
    qe_server_messages_db_t(boost::asio::io_context& io, delegate_t& delegate, const std::string& path,
                            open_callback_t opened = {});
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

    // Tests only: the workers of databases built from now on call `hook`
    // first, before they open anything (a test blocks it to hold a worker).
    static void set_before_open_for_tests(std::function<void()> hook);

private:
    using sql_t = qe_server_messages_sql_t;
    struct shared_t;
    // Runs on the worker with the open database; `load` names the load it
    // answers (0: none).
    struct task_t {
        std::function<void(shared_t&, sql_t&)> run;
        std::uint64_t load = 0;
    };
    // The caller of a load, kept on the io thread until it is answered.
    struct answer_t {
        virtual ~answer_t() = default;
        virtual void fail(const std::exception_ptr& error) = 0;
    };
    template <typename Result>
    struct load_answer_t;

    static void run(const std::shared_ptr<shared_t>& shared);
    void post_task(task_t task);
    // One transaction applying `change` to each uuid, then `done` with them all.
    void for_each_uuid(strings_t uuids, void (sql_t::*change)(const std::string&),
                       void (delegate_t::*done)(const strings_t&));
    template <typename Result>
    void post_load(std::function<Result(sql_t&)> load, callback_t<Result> callback);
    // On the io thread: the open's outcome, and the answer of load `load`
    // (a result, a failure, or none for a dropped task).
    void on_opened(const std::exception_ptr& failure);
    template <typename Result>
    void answer(std::uint64_t load, const std::exception_ptr& error, Result result);
    void answer_dropped(std::uint64_t load);
    std::unique_ptr<answer_t> take_answer(std::uint64_t load);

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    boost::asio::io_context& io_;
    delegate_t* delegate_;
    open_callback_t opened_;
    std::uint64_t last_load_ = 0;
    std::map<std::uint64_t, std::unique_ptr<answer_t>> unanswered_;
    std::shared_ptr<shared_t> shared_;
    std::thread worker_;
};
