#include "agent/core/messages_db.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <pthread.h>

#include "agent/base/caught_exception.hpp"
#include "frame/app/error_category.hpp"

std::exception_ptr qe_server_messages_db_t::no_database_error()
{
    return std::make_exception_ptr(boost::system::system_error(zv::make_error_code(zv::EC_INVALID_STATE)));
}

qe_server_messages_db_t::qe_server_messages_db_t(boost::asio::io_context& io, delegate_t& delegate,
                                                 const std::string& path)
    : io_(io), delegate_(&delegate), sql_(path), worker_([this] { run(); })
{
}

qe_server_messages_db_t::~qe_server_messages_db_t()
{
    std::list<task_t> dropped;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        stopping_ = true;
    }
    tasks_ready_.notify_one();
    worker_.join();
    dropped.swap(tasks_);
    for (auto& task : dropped)
        if (task.drop)
            task.drop();
    *destroyed_ = true;
}

void qe_server_messages_db_t::post_task(task_t task)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        was_empty = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    if (was_empty)
        tasks_ready_.notify_one();
}

void qe_server_messages_db_t::run()
{
    pthread_setname_np(pthread_self(), worker_name);
    for (;;) {
        task_t task;
        {
            std::unique_lock<std::mutex> lock(tasks_mutex_);
            tasks_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        std::exception_ptr error = caught_exception(task.run);
        if (error)
            report_error(std::move(error));
    }
}

void qe_server_messages_db_t::report(std::function<void(delegate_t&)> event)
{
    boost::asio::post(io_, [destroyed = destroyed_, delegate = delegate_, event = std::move(event)] {
        if (!*destroyed)
            event(*delegate);
    });
}

void qe_server_messages_db_t::report_error(std::exception_ptr error)
{
    report([error = std::move(error)](delegate_t& d) { d.on_error(error); });
}

void qe_server_messages_db_t::transaction(const std::function<void()>& body, std::function<void(delegate_t&)> done)
{
    sql_.begin();
    std::exception_ptr error = caught_exception([&] {
        body();
        sql_.commit();
    });
    if (!error) {
        report(std::move(done));
        return;
    }
    // A failing rollback reaches the worker loop and is reported there.
    sql_.rollback();
    report_error(std::move(error));
}

template <typename Result>
void qe_server_messages_db_t::post_load(std::function<Result(qe_server_messages_sql_t&)> load,
                                        callback_t<Result> callback)
{
    auto shared = std::make_shared<callback_t<Result>>(std::move(callback));
    task_t task;
    task.run = [this, load = std::move(load), shared] {
        Result result;
        std::exception_ptr error = caught_exception([&] { result = load(sql_); });
        if (!error) {
            boost::asio::post(
                io_, [shared, result = std::move(result)]() mutable { (*shared)(nullptr, std::move(result)); });
            return;
        }
        boost::asio::post(io_, [destroyed = destroyed_, delegate = delegate_, shared, error = std::move(error)] {
            if (*destroyed)
                return;
            (*shared)(error, Result());
            delegate->on_error(error);
        });
    };
    task.drop = [this, shared] { boost::asio::post(io_, [shared] { (*shared)(no_database_error(), Result()); }); };
    post_task(std::move(task));
}

void qe_server_messages_db_t::insert(qe::Notification notification)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        was_empty = pending_.empty();
        *pending_.Add() = std::move(notification);
    }
    if (was_empty)
        post_task({[this] { insert_batch(); }, nullptr});
}

void qe_server_messages_db_t::insert_batch()
{
    notifications_t batch;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        batch.Swap(&pending_);
    }
    // Only the rows written are announced: a uuid stored already keeps its row.
    auto written = std::make_shared<notifications_t>();
    transaction(
        [this, &batch, written] {
            for (auto& n : batch)
                if (sql_.insert(n))
                    *written->Add() = std::move(n);
        },
        [written](delegate_t& d) {
            if (!written->empty())
                d.on_inserted(*written);
        });
}

void qe_server_messages_db_t::for_each_uuid(strings_t uuids,
                                            void (qe_server_messages_sql_t::*change)(const std::string&),
                                            void (delegate_t::*done)(const strings_t&))
{
    auto shared = std::make_shared<strings_t>(std::move(uuids));
    post_task({[this, shared, change, done] {
                   transaction(
                       [this, shared, change] {
                           for (const auto& uuid : *shared)
                               (sql_.*change)(uuid);
                       },
                       [shared, done](delegate_t& d) { (d.*done)(*shared); });
               },
               nullptr});
}

void qe_server_messages_db_t::remove(strings_t uuids)
{
    for_each_uuid(std::move(uuids), &qe_server_messages_sql_t::remove, &delegate_t::on_removed);
}

void qe_server_messages_db_t::mark_as_read(strings_t uuids)
{
    for_each_uuid(std::move(uuids), &qe_server_messages_sql_t::mark_as_read, &delegate_t::on_marked_as_read);
}

void qe_server_messages_db_t::remove_all()
{
    post_task({[this] {
                   sql_.remove_all();
                   report([](delegate_t& d) { d.on_removed_all(); });
               },
               nullptr});
}

void qe_server_messages_db_t::mark_as_read_all()
{
    post_task({[this] {
                   sql_.mark_as_read_all();
                   report([](delegate_t& d) { d.on_marked_as_read_all(); });
               },
               nullptr});
}

void qe_server_messages_db_t::remove_before(std::uint64_t cutoff)
{
    post_task({[this, cutoff] {
                   auto removed = std::make_shared<strings_t>();
                   transaction(
                       [this, cutoff, removed] {
                           *removed = sql_.load_uuids_before(cutoff);
                           sql_.remove_before(cutoff);
                       },
                       [removed](delegate_t& d) {
                           if (!removed->empty())
                               d.on_removed(*removed);
                       });
               },
               nullptr});
}

void qe_server_messages_db_t::load_notifications(qe::NotificationFilter filter, std::uint64_t limit, sortings_t sorting,
                                                 boost::optional<qe::Notification> after,
                                                 notifications_callback_t callback)
{
    post_load<notifications_t>(
        [filter = std::move(filter), limit, sorting = std::move(sorting), after = std::move(after)](
            qe_server_messages_sql_t& sql) { return sql.load_notifications(filter, limit, sorting, after); },
        std::move(callback));
}

void qe_server_messages_db_t::load_notification_uuids(qe::NotificationFilter filter, strings_callback_t callback)
{
    post_load<strings_t>(
        [filter = std::move(filter)](qe_server_messages_sql_t& sql) { return sql.load_notification_uuids(filter); },
        std::move(callback));
}

void qe_server_messages_db_t::load_servers(strings_callback_t callback)
{
    post_load<strings_t>([](qe_server_messages_sql_t& sql) { return sql.load_servers(); }, std::move(callback));
}

void qe_server_messages_db_t::load_stations(strings_callback_t callback)
{
    post_load<strings_t>([](qe_server_messages_sql_t& sql) { return sql.load_stations(); }, std::move(callback));
}

void qe_server_messages_db_t::load_unread_uuids(strings_callback_t callback)
{
    post_load<strings_t>([](qe_server_messages_sql_t& sql) { return sql.load_unread_uuids(); }, std::move(callback));
}
