#include "agent/core/messages_db.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <utility>

#include "agent/base/caught_exception.hpp"
#include "agent/base/worker_outlet.hpp"
#include "agent/base/worker_queue.hpp"
#include "frame/app/error_category.hpp"

namespace {
std::function<void()> before_open_for_tests;
}  // namespace

// What the database and its worker share; the worker holds it as long as it
// runs.
struct qe_server_messages_db_t::shared_t {
    shared_t(boost::asio::io_context& io, std::string path, std::shared_ptr<bool> destroyed,
             qe_server_messages_db_t* db, delegate_t* delegate)
        : outlet(io), path(std::move(path)), before_open(before_open_for_tests), destroyed(std::move(destroyed)),
          db(db), delegate(delegate)
    {
    }

    // Posts `event` to the delegate unless the database is gone by then.
    void report(std::function<void(delegate_t&)> event)
    {
        outlet.post([destroyed = destroyed, delegate = delegate, event = std::move(event)] {
            if (!*destroyed)
                event(*delegate);
        });
    }

    void report_error(std::exception_ptr error)
    {
        report([error = std::move(error)](delegate_t& d) { d.on_error(error); });
    }

    // A write in one transaction: `body`, then `done` with the delegate.
    void transaction(sql_t& sql, const std::function<void()>& body, std::function<void(delegate_t&)> done)
    {
        sql.begin();
        std::exception_ptr error = caught_exception([&] {
            body();
            sql.commit();
        });
        if (!error) {
            report(std::move(done));
            return;
        }
        // A failing rollback reaches the worker loop and is reported there.
        sql.rollback();
        report_error(std::move(error));
    }

    // Closed by the database's destructor.
    worker_outlet_t outlet;
    const std::string path;
    const std::function<void()> before_open;
    // Copied into each posted handler and read only on the io thread, with the
    // addresses of the database and its delegate, which the worker never
    // follows.
    const std::shared_ptr<bool> destroyed;
    qe_server_messages_db_t* const db;
    delegate_t* const delegate;

    worker_queue_t<task_t> tasks;
    // Guards the notifications that no insert task has taken yet; never held
    // with the queue's lock.
    std::mutex pending_mutex;
    notifications_t pending;
};

template <typename Result>
struct qe_server_messages_db_t::load_answer_t : answer_t {
    explicit load_answer_t(callback_t<Result> callback) : callback(std::move(callback)) {}
    void fail(const std::exception_ptr& error) override { callback(error, Result()); }
    callback_t<Result> callback;
};

std::exception_ptr qe_server_messages_db_t::no_database_error()
{
    return std::make_exception_ptr(boost::system::system_error(zv::make_error_code(zv::EC_INVALID_STATE)));
}

void qe_server_messages_db_t::set_before_open_for_tests(std::function<void()> hook)
{
    before_open_for_tests = std::move(hook);
}

qe_server_messages_db_t::qe_server_messages_db_t(boost::asio::io_context& io, delegate_t& delegate,
                                                 const std::string& path, open_callback_t opened)
    : io_(io), delegate_(&delegate), opened_(std::move(opened)),
      shared_(std::make_shared<shared_t>(io, path, destroyed_, this, &delegate)),
      worker_(&qe_server_messages_db_t::run, shared_)
{
}

qe_server_messages_db_t::~qe_server_messages_db_t()
{
    shared_->outlet.close();
    // An idle worker only closes the connection on its way out.
    shared_->tasks.stop(worker_);
    // Answered later, in the order asked, never inside the destruction.
    for (auto& [load, waiting] : unanswered_)
        boost::asio::post(
            io_, [waiting = std::shared_ptr<answer_t>(std::move(waiting))] { waiting->fail(no_database_error()); });
    *destroyed_ = true;
}

void qe_server_messages_db_t::post_task(task_t task) { shared_->tasks.push(std::move(task)); }

void qe_server_messages_db_t::run(const std::shared_ptr<shared_t>& shared)
{
    pthread_setname_np(pthread_self(), worker_name);
    std::unique_ptr<sql_t> sql;
    std::exception_ptr failure = caught_exception([&] {
        if (shared->before_open)
            shared->before_open();
        sql = std::make_unique<sql_t>(shared->path);
    });
    shared->outlet.post([destroyed = shared->destroyed, db = shared->db, failure = std::move(failure)] {
        if (!*destroyed)
            db->on_opened(failure);
    });
    while (std::optional<task_t> task = shared->tasks.next()) {
        if (!sql) {
            // Dropped as destruction drops them; the notifications no insert
            // task took go with the insert tasks.
            {
                std::lock_guard<std::mutex> lock(shared->pending_mutex);
                shared->pending.Clear();
            }
            if (task->load != 0)
                shared->outlet.post([destroyed = shared->destroyed, db = shared->db, load = task->load] {
                    if (!*destroyed)
                        db->answer_dropped(load);
                });
            continue;
        }
        std::exception_ptr error = caught_exception([&] { task->run(*shared, *sql); });
        if (error)
            shared->report_error(std::move(error));
    }
}

void qe_server_messages_db_t::on_opened(const std::exception_ptr& failure)
{
    // Taken out first: the callback may destroy the database.
    if (auto opened = std::exchange(opened_, nullptr))
        opened(failure);
}

std::unique_ptr<qe_server_messages_db_t::answer_t> qe_server_messages_db_t::take_answer(std::uint64_t load)
{
    const auto found = unanswered_.find(load);
    if (found == unanswered_.end())
        return nullptr;
    auto waiting = std::move(found->second);
    unanswered_.erase(found);
    return waiting;
}

template <typename Result>
void qe_server_messages_db_t::answer(std::uint64_t load, const std::exception_ptr& error, Result result)
{
    const auto waiting = take_answer(load);
    if (!waiting)
        return;
    auto& callback = static_cast<load_answer_t<Result>&>(*waiting).callback;
    if (!error) {
        callback(nullptr, std::move(result));
        return;
    }
    delegate_t* delegate = delegate_;
    callback(error, Result());
    delegate->on_error(error);
}

void qe_server_messages_db_t::answer_dropped(std::uint64_t load)
{
    if (const auto waiting = take_answer(load))
        waiting->fail(no_database_error());
}

template <typename Result>
void qe_server_messages_db_t::post_load(std::function<Result(sql_t&)> load, callback_t<Result> callback)
{
    const std::uint64_t id = ++last_load_;
    unanswered_.emplace(id, std::make_unique<load_answer_t<Result>>(std::move(callback)));
    task_t task;
    task.load = id;
    task.run = [load = std::move(load), id](shared_t& shared, sql_t& sql) {
        Result result;
        std::exception_ptr error = caught_exception([&] { result = load(sql); });
        shared.outlet.post([destroyed = shared.destroyed, db = shared.db, id, error = std::move(error),
                            result = std::move(result)]() mutable {
            if (!*destroyed)
                db->answer(id, error, std::move(result));
        });
    };
    post_task(std::move(task));
}

void qe_server_messages_db_t::insert(qe::Notification notification)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(shared_->pending_mutex);
        was_empty = shared_->pending.empty();
        *shared_->pending.Add() = std::move(notification);
    }
    if (!was_empty)
        return;
    post_task({[](shared_t& shared, sql_t& sql) {
        notifications_t batch;
        {
            std::lock_guard<std::mutex> lock(shared.pending_mutex);
            batch.Swap(&shared.pending);
        }
        // Only the rows written are announced: a uuid stored already keeps its row.
        auto written = std::make_shared<notifications_t>();
        shared.transaction(
            sql,
            [&] {
                for (auto& n : batch)
                    if (sql.insert(n))
                        *written->Add() = std::move(n);
            },
            [written](delegate_t& d) {
                if (!written->empty())
                    d.on_inserted(*written);
            });
    }});
}

void qe_server_messages_db_t::for_each_uuid(strings_t uuids, void (sql_t::*change)(const std::string&),
                                            void (delegate_t::*done)(const strings_t&))
{
    auto shared_uuids = std::make_shared<strings_t>(std::move(uuids));
    post_task({[uuids = std::move(shared_uuids), change, done](shared_t& shared, sql_t& sql) {
        shared.transaction(
            sql,
            [&] {
                for (const auto& uuid : *uuids)
                    (sql.*change)(uuid);
            },
            [uuids, done](delegate_t& d) { (d.*done)(*uuids); });
    }});
}

void qe_server_messages_db_t::remove(strings_t uuids)
{
    for_each_uuid(std::move(uuids), &sql_t::remove, &delegate_t::on_removed);
}

void qe_server_messages_db_t::mark_as_read(strings_t uuids)
{
    for_each_uuid(std::move(uuids), &sql_t::mark_as_read, &delegate_t::on_marked_as_read);
}

void qe_server_messages_db_t::remove_all()
{
    post_task({[](shared_t& shared, sql_t& sql) {
        sql.remove_all();
        shared.report([](delegate_t& d) { d.on_removed_all(); });
    }});
}

void qe_server_messages_db_t::mark_as_read_all()
{
    post_task({[](shared_t& shared, sql_t& sql) {
        sql.mark_as_read_all();
        shared.report([](delegate_t& d) { d.on_marked_as_read_all(); });
    }});
}

void qe_server_messages_db_t::remove_before(std::uint64_t cutoff)
{
    post_task({[cutoff](shared_t& shared, sql_t& sql) {
        auto removed = std::make_shared<strings_t>();
        shared.transaction(
            sql,
            [&] {
                *removed = sql.load_uuids_before(cutoff);
                sql.remove_before(cutoff);
            },
            [removed](delegate_t& d) {
                if (!removed->empty())
                    d.on_removed(*removed);
            });
    }});
}

void qe_server_messages_db_t::load_notifications(qe::NotificationFilter filter, std::uint64_t limit, sortings_t sorting,
                                                 boost::optional<qe::Notification> after,
                                                 notifications_callback_t callback)
{
    post_load<notifications_t>(
        [filter = std::move(filter), limit, sorting = std::move(sorting), after = std::move(after)](sql_t& sql) {
            return sql.load_notifications(filter, limit, sorting, after);
        },
        std::move(callback));
}

void qe_server_messages_db_t::load_notification_uuids(qe::NotificationFilter filter, strings_callback_t callback)
{
    post_load<strings_t>([filter = std::move(filter)](sql_t& sql) { return sql.load_notification_uuids(filter); },
                         std::move(callback));
}

void qe_server_messages_db_t::load_servers(strings_callback_t callback)
{
    post_load<strings_t>([](sql_t& sql) { return sql.load_servers(); }, std::move(callback));
}

void qe_server_messages_db_t::load_stations(strings_callback_t callback)
{
    post_load<strings_t>([](sql_t& sql) { return sql.load_stations(); }, std::move(callback));
}

void qe_server_messages_db_t::load_unread_uuids(strings_callback_t callback)
{
    post_load<strings_t>([](sql_t& sql) { return sql.load_unread_uuids(); }, std::move(callback));
}
