#include "agent/core/messages_store.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <filesystem>
#include <sqlite3.h>

#include "agent/base/sqlite/sqlite.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/time/timestamp.hpp"

namespace fs = std::filesystem;

namespace {

// Seconds since 1970-01-01 UTC on the runtime's clock.
std::uint64_t unix_now()
{
    const auto ticks = runtime::timestamp_t::now().value - runtime::time::unix_epoch_ticks;
    return ticks > 0 ? static_cast<std::uint64_t>(ticks / runtime::time::ticks_per_second) : 0;
}

std::string local_time_text(std::uint64_t unix_seconds)
{
    const auto ticks =
        runtime::time::unix_epoch_ticks + static_cast<std::int64_t>(unix_seconds) * runtime::time::ticks_per_second;
    return runtime::localtime_t(runtime::timestamp_t(ticks)).to_text(false);
}

// The number of a name "srv_messages_" <1-9><digits> ".db" as a whole; empty
// for any other name.
std::string file_number_digits(const std::string& name)
{
    static const std::string prefix = "srv_messages_", suffix = ".db";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits[0] < '1' || digits[0] > '9' || digits.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return digits;
}

// The process or the disk is short of descriptors, memory or space: the file
// is not to blame.
bool lack_of_resources(int system_errno)
{
    return system_errno == EMFILE || system_errno == ENFILE || system_errno == ENOMEM || system_errno == ENOSPC ||
           system_errno == EDQUOT;
}

}  // namespace

qe_server_messages_store_t::qe_server_messages_store_t(boost::asio::io_context& io, settings_t settings)
    : io_(io), settings_(std::move(settings)), purge_timer_(network::timers::make_steady(io.get_executor()))
{
}

qe_server_messages_store_t::~qe_server_messages_store_t()
{
    purge_timer_->cancel();
    database_.reset();
}

std::string qe_server_messages_store_t::file_name(std::int32_t number)
{
    return number == 0 ? "srv_messages.db" : "srv_messages_" + std::to_string(number) + ".db";
}

std::string qe_server_messages_store_t::database_path() const
{
    return (fs::path(database_directory_) / file_name(file_number_)).string();
}

void qe_server_messages_store_t::configure()
{
    const bool wanted = settings_.show_srv_messages();
    if (wanted && !is_open())
        open_database(false);
    else if (!wanted && is_open())
        close_database();
}

void qe_server_messages_store_t::open_database(bool fresh)
{
    const std::string directory = settings_.var_lib_dir();
    if (directory != database_directory_ || directory.empty()) {
        database_directory_ = directory;
        try {
            create_database_directory();
            file_number_ = largest_file_number();
        } catch (...) {
            // Looked at again next time: a failed look leaves no number.
            database_directory_.clear();
            throw;
        }
    }
    open_file(fresh);
}

void qe_server_messages_store_t::open_file(bool fresh)
{
    // The database holds the callback and calls it only while it lives, and
    // the store owns the database.
    database_ = std::make_unique<qe_server_messages_db_t>(
        io_, *this, database_path(), [this, fresh](const std::exception_ptr& failure) { on_opened(failure, fresh); });
}

void qe_server_messages_store_t::on_opened(const std::exception_ptr& failure, bool fresh)
{
    if (!failure) {
        show_notifications_changed(true);
        arm_purge_timer();
        return;
    }
    database_.reset();
    // A file that cannot be opened or prepared is set aside as a damaged one
    // is later: the next number, once.
    if (!fresh && replaces_file(failure)) {
        cf_log(cf_log_t::Error,
               [&] { return "Server messages store: database error: " + exception_ptr_text(failure); });
        ++file_number_;
        open_file(true);
        return;
    }
    cf_log(cf_log_t::Error, [&] {
        return std::string(fresh ? "Server messages store: cannot open a fresh database: "
                                 : "Server messages store: cannot open the database: ") +
               exception_ptr_text(failure);
    });
    show_notifications_changed(false);
}

void qe_server_messages_store_t::create_database_directory()
{
    std::error_code ec;
    const auto status = fs::status(database_directory_, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        std::error_code created;
        fs::create_directory(database_directory_, created);
        if (created)
            cf_log(cf_log_t::Error, [&] {
                return "Cannot create database directory " + database_directory_ + ": " + created.message();
            });
    }
    if (!fs::is_directory(database_directory_, ec))
        throw zv::EC_BAD_CONFIG;
}

std::int32_t qe_server_messages_store_t::largest_file_number() const
{
    std::int32_t largest = 0;
    for (const auto& entry : fs::directory_iterator(database_directory_)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec))
            continue;
        const auto digits = file_number_digits(entry.path().filename().string());
        if (!digits.empty())
            largest = std::max(largest, static_cast<std::int32_t>(std::stoi(digits)));
    }
    return largest;
}

void qe_server_messages_store_t::close_database()
{
    show_notifications_changed(false);
    database_.reset();
}

void qe_server_messages_store_t::arm_purge_timer()
{
    purge_timer_->expires_after(purge_period);
    purge_timer_->async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& error) {
        if (alive.lock())
            on_purge_timer(error);
    });
}

void qe_server_messages_store_t::on_purge_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error)
        cf_log(cf_log_t::Error, [&] { return "Server messages store timer: " + error.message(); });
    if (!is_open())
        return;
    const std::uint64_t age = settings_.srv_msg_autoremove();
    if (age >= 1000) {
        const std::uint64_t now = unix_now();
        const std::uint64_t seconds = age / 1000;
        const std::uint64_t cutoff = now > seconds ? now - seconds : 0;
        cf_log(cf_log_t::Debug,
               [&] { return "Server messages store: removing messages generated before: " + local_time_text(cutoff); });
        database_->remove_before(cutoff);
    }
    arm_purge_timer();
}

void qe_server_messages_store_t::add_notification(const qe::Notification& notification)
{
    if (database_)
        database_->insert(notification);
}

void qe_server_messages_store_t::add_admin_message(const zv::Message& message)
{
    admin_messages_.push_back(message);
    while (admin_messages_.size() > admin_messages_kept)
        admin_messages_.pop_front();
    admin_messages_changed();
}

void qe_server_messages_store_t::remove(const strings_t& uuids)
{
    if (database_ && !uuids.empty())
        database_->remove(uuids);
}

void qe_server_messages_store_t::mark_as_read(const strings_t& uuids)
{
    if (database_ && !uuids.empty())
        database_->mark_as_read(uuids);
}

void qe_server_messages_store_t::remove_all()
{
    if (database_)
        database_->remove_all();
}

void qe_server_messages_store_t::mark_as_read_all()
{
    if (database_)
        database_->mark_as_read_all();
}

template <typename Callback>
void qe_server_messages_store_t::answer_closed(Callback callback)
{
    boost::asio::post(io_,
                      [callback = std::move(callback)] { callback(qe_server_messages_db_t::no_database_error(), {}); });
}

void qe_server_messages_store_t::load_servers(strings_callback_t callback)
{
    if (database_)
        database_->load_servers(std::move(callback));
    else
        answer_closed(std::move(callback));
}

void qe_server_messages_store_t::load_stations(strings_callback_t callback)
{
    if (database_)
        database_->load_stations(std::move(callback));
    else
        answer_closed(std::move(callback));
}

void qe_server_messages_store_t::load_unread_uuids(strings_callback_t callback)
{
    if (database_)
        database_->load_unread_uuids(std::move(callback));
    else
        answer_closed(std::move(callback));
}

void qe_server_messages_store_t::load_notification_uuids(const qe::NotificationFilter& filter,
                                                         strings_callback_t callback)
{
    if (database_)
        database_->load_notification_uuids(filter, std::move(callback));
    else
        answer_closed(std::move(callback));
}

void qe_server_messages_store_t::load_notifications(const qe::NotificationFilter& filter, std::uint64_t limit,
                                                    const sortings_t& sorting,
                                                    const boost::optional<qe::Notification>& after,
                                                    notifications_callback_t callback)
{
    if (database_)
        database_->load_notifications(filter, limit, sorting, after, std::move(callback));
    else
        answer_closed(std::move(callback));
}

void qe_server_messages_store_t::on_inserted(const notifications_t& notifications)
{
    notifications_added(notifications);
}
void qe_server_messages_store_t::on_removed(const strings_t& uuids) { notifications_removed(uuids); }
void qe_server_messages_store_t::on_marked_as_read(const strings_t& uuids) { notifications_marked_as_read(uuids); }
void qe_server_messages_store_t::on_removed_all() { notifications_removed_all(); }
void qe_server_messages_store_t::on_marked_as_read_all() { notifications_marked_as_read_all(); }

bool qe_server_messages_store_t::replaces_file(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const qe::sqlite::sqlite_error_t& e) {
        switch (e.code()) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return !lack_of_resources(e.system_errno());
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

void qe_server_messages_store_t::on_error(const std::exception_ptr& error)
{
    if (!error)
        return;
    if (replaces_file(error)) {
        database_.reset();
        cf_log(cf_log_t::Error, [&] { return "Server messages store: database error: " + exception_ptr_text(error); });
        database_error(error);
        ++file_number_;
        try {
            open_database(true);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, [&] {
                return std::string("Server messages store: cannot open a fresh database: ") + current_exception_text(e);
            });
            show_notifications_changed(false);
        }
        return;
    }
    bool from_database = false;
    try {
        std::rethrow_exception(error);
    } catch (const qe::sqlite::sqlite_error_t&) {
        from_database = true;
    } catch (...) {
    }
    // A refused request: the file and its messages stay in use.
    cf_log(from_database ? cf_log_t::Error : cf_log_t::Debug,
           [&] { return "Server messages store: database: " + exception_ptr_text(error); });
}
