#include "agent/scan/lumbra_threats_db.hpp"

#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <utility>

#include "agent/base/caught_exception.hpp"
#include "agent/base/sqlite/file_scope.hpp"
#include "agent/base/sqlite/sqlite.hpp"
#include "agent/base/worker_outlet.hpp"
#include "agent/base/worker_queue.hpp"

namespace {

constexpr const char* threat_by_id_sql =
    "SELECT moment, sha1, owner_uid, owner_user, remote_ip, remote_user, remote_domain, sha256 FROM threat "
    "WHERE threat_id = ? ;";
constexpr const char* history_by_threat_id_sql =
    "SELECT moment, origin, origin_pid, event, scanreport, neutralized, error_code, error_what FROM history "
    "WHERE threat_id = ? ORDER BY history_id ;";
constexpr const char* threat_by_history_id_sql =
    "SELECT t.threat_id, t.moment, t.sha1, t.owner_uid, t.owner_user, t.remote_ip, t.remote_user, "
    "t.remote_domain, t.sha256 FROM threat t, history h WHERE h.history_id = ? AND t.threat_id = h.threat_id ;";

constexpr int busy_timeout_ms = 100;
constexpr int busy_sleep_ms = 100;

[[noreturn]] void invalid_column() { throw std::runtime_error("Invalid column type"); }

std::int64_t get_int64_column(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
        invalid_column();
    return sqlite3_column_int64(statement, column);
}

std::optional<std::int64_t> get_optional_int64_column(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return get_int64_column(statement, column);
}

std::optional<std::string> get_optional_text_column(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    default:
        invalid_column();
    }
}

std::optional<std::string> get_optional_blob_column(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, column));
        return std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    default:
        invalid_column();
    }
}

// A prepared statement, finalized with its owner.
struct statement_deleter_t {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_deleter_t>;

// Leaves a statement reset and unbound on every way out of a lookup.
class statement_use_t {
public:
    explicit statement_use_t(sqlite3_stmt* statement) : statement_(statement) {}
    ~statement_use_t()
    {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    statement_use_t(const statement_use_t&) = delete;
    statement_use_t& operator=(const statement_use_t&) = delete;

private:
    sqlite3_stmt* statement_;
};

}  // namespace

// What the reader and its worker share; the worker holds it as long as it runs.
struct qe_lumbra_threats_db_t::shared_t {
    shared_t(boost::asio::io_context& io, std::string path, std::chrono::milliseconds busy_limit,
             std::function<void()> before_open, std::shared_ptr<bool> destroyed, qe_lumbra_threats_db_t* reader)
        : outlet(io), path(std::move(path)), busy_limit(busy_limit), before_open(std::move(before_open)),
          destroyed(std::move(destroyed)), reader(reader)
    {
    }

    bool stopping() { return lookups.stopped(); }

    // Closed by the reader's destructor.
    worker_outlet_t outlet;
    const std::string path;
    const std::chrono::milliseconds busy_limit;
    const std::function<void()> before_open;
    // Copied into each posted result and read only on the io thread, with the
    // reader's address, which the worker never follows.
    const std::shared_ptr<bool> destroyed;
    qe_lumbra_threats_db_t* const reader;

    worker_queue_t<lookup_t> lookups;
};

// The worker's SQLite connection and statements, used and closed on the worker.
class qe_lumbra_threats_db_t::connection_t {
public:
    explicit connection_t(shared_t& shared) : shared_(shared) {}
    ~connection_t()
    {
        threat_by_id_.reset();
        history_by_threat_id_.reset();
        threat_by_history_id_.reset();
        sqlite3_close(db_);
    }
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    // Calls `before_open`, opens the database within the calling thread's
    // file scope and prepares the statements; throws the failure, and every
    // lookup after it throws the same text.
    void open(const std::function<void()>& before_open);
    qe_threat_t find(const lookup_t& lookup);

private:
    qe_threat_t select_threat_by_id(std::int64_t threat_id);
    qe_threat_t select_threat_by_history_id(std::int64_t history_id);
    void select_history(std::int64_t threat_id, qe_threat_t& threat);
    // The columns from `first` on: moment, sha1, owner_uid, owner_user,
    // remote_ip, remote_user, remote_domain, sha256.
    static void read_threat_columns(sqlite3_stmt* statement, int first, qe_threat_t& threat);
    statement_ptr prepare_statement(const char* sql);
    // True for a row, false when done; waits out a locked database within the
    // limit, and not past a stop.
    bool step_statement(sqlite3_stmt* statement);
    void bind_int64_parameter(sqlite3_stmt* statement, std::int64_t value);
    void open_checked();

    shared_t& shared_;
    sqlite3* db_ = nullptr;
    statement_ptr threat_by_id_;
    statement_ptr history_by_threat_id_;
    statement_ptr threat_by_history_id_;
    std::string open_failure_;
};

namespace {
std::function<void()> before_open_for_tests;
}  // namespace

void qe_lumbra_threats_db_t::set_before_open_for_tests(std::function<void()> hook)
{
    before_open_for_tests = std::move(hook);
}

qe_lumbra_threats_db_t::qe_lumbra_threats_db_t(boost::asio::io_context& io, const std::string& path,
                                               std::chrono::milliseconds busy_limit, open_callback_t opened)
    : opened_(std::move(opened))
{
    // A path from "/" on is never read as a URI, whatever SQLite's build
    // allows: "file:..." names and relative paths are refused.
    if (path.empty() || path.front() != '/')
        throw std::runtime_error("Cannot open database connection: the path is not absolute");
    shared_ = std::make_shared<shared_t>(io, path, busy_limit, before_open_for_tests, destroyed_, this);
    worker_ = std::thread(&qe_lumbra_threats_db_t::run, shared_);
}

qe_lumbra_threats_db_t::~qe_lumbra_threats_db_t()
{
    shared_->outlet.close();
    // An idle worker only closes the connection on its way out.
    shared_->lookups.stop(worker_);
    *destroyed_ = true;
}

void qe_lumbra_threats_db_t::get_threat_by_history_id(std::int64_t history_id, callback_t callback)
{
    queue(lookup_t{key_t::history_id, history_id}, std::move(callback));
}

void qe_lumbra_threats_db_t::get_threat_by_id(std::int64_t threat_id, callback_t callback)
{
    queue(lookup_t{key_t::threat_id, threat_id}, std::move(callback));
}

void qe_lumbra_threats_db_t::queue(lookup_t lookup, callback_t callback)
{
    waiting_.push_back(std::move(callback));
    shared_->lookups.push(lookup);
}

void qe_lumbra_threats_db_t::deliver(std::exception_ptr error, qe_threat_t threat, bool call)
{
    // Taken out first: the callback may destroy the reader.
    callback_t callback = std::move(waiting_.front());
    waiting_.pop_front();
    if (call)
        callback(error, std::move(threat));
}

void qe_lumbra_threats_db_t::run(const std::shared_ptr<shared_t>& shared)
{
    // Every file the connection opens, for the worker's whole life.
    const qe::sqlite::file_scope_t scope(shared->path);
    connection_t connection(*shared);
    std::exception_ptr failure = caught_exception<std::exception>([&] { connection.open(shared->before_open); });
    shared->outlet.post([destroyed = shared->destroyed, reader = shared->reader, failure = std::move(failure)] {
        if (*destroyed)
            return;
        reader->open_ = !failure;
        if (auto opened = std::exchange(reader->opened_, nullptr))
            opened(failure);
    });
    while (const std::optional<lookup_t> lookup = shared->lookups.next()) {
        qe_threat_t threat;
        std::exception_ptr error;
        // Anything but a lookup's own failure is thrown again on the io
        // thread, and that lookup is never answered.
        std::exception_ptr escaped = caught_exception<std::exception>(
            [&] { error = caught_exception<std::runtime_error>([&] { threat = connection.find(*lookup); }); });
        shared->outlet.post([destroyed = shared->destroyed, reader = shared->reader, error = std::move(error),
                             threat = std::move(threat), escaped = std::move(escaped)]() mutable {
            if (!*destroyed)
                reader->deliver(std::move(error), std::move(threat), !escaped);
            if (escaped)
                std::rethrow_exception(escaped);
        });
    }
}

void qe_lumbra_threats_db_t::connection_t::open(const std::function<void()>& before_open)
{
    try {
        if (before_open)
            before_open();
        open_checked();
    } catch (const std::exception& e) {
        open_failure_ = e.what();
        throw;
    }
}

void qe_lumbra_threats_db_t::connection_t::open_checked()
{
    db_ = qe::sqlite::open_checked(shared_.path, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    threat_by_id_ = prepare_statement(threat_by_id_sql);
    history_by_threat_id_ = prepare_statement(history_by_threat_id_sql);
    threat_by_history_id_ = prepare_statement(threat_by_history_id_sql);
}

qe_threat_t qe_lumbra_threats_db_t::connection_t::find(const lookup_t& lookup)
{
    if (!open_failure_.empty())
        throw std::runtime_error(open_failure_);
    return lookup.key == key_t::threat_id ? select_threat_by_id(lookup.id) : select_threat_by_history_id(lookup.id);
}

statement_ptr qe_lumbra_threats_db_t::connection_t::prepare_statement(const char* sql)
{
    const auto deadline = std::chrono::steady_clock::now() + shared_.busy_limit;
    for (;;) {
        sqlite3_stmt* statement = nullptr;
        const int result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        if (result == SQLITE_OK)
            return statement_ptr(statement);
        if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline || shared_.stopping())
            throw std::runtime_error(std::string("Cannot prepare statement: ") + sqlite3_errmsg(db_));
        sqlite3_sleep(busy_sleep_ms);
    }
}

bool qe_lumbra_threats_db_t::connection_t::step_statement(sqlite3_stmt* statement)
{
    const auto deadline = std::chrono::steady_clock::now() + shared_.busy_limit;
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline || shared_.stopping())
            throw std::runtime_error(std::string("Cannot execute sql statement: ") + sqlite3_errmsg(db_));
        sqlite3_sleep(busy_sleep_ms);
    }
}

void qe_lumbra_threats_db_t::connection_t::bind_int64_parameter(sqlite3_stmt* statement, std::int64_t value)
{
    if (sqlite3_bind_int64(statement, 1, value) != SQLITE_OK)
        throw std::runtime_error(std::string("Cannot bind parameters to query: ") + sqlite3_errmsg(db_));
}

void qe_lumbra_threats_db_t::connection_t::read_threat_columns(sqlite3_stmt* statement, int first, qe_threat_t& threat)
{
    threat.moment = static_cast<std::time_t>(get_int64_column(statement, first));
    threat.sha1 = get_optional_blob_column(statement, first + 1);
    if (const auto uid = get_optional_int64_column(statement, first + 2))
        threat.owner_uid = static_cast<std::uint32_t>(*uid);
    threat.owner_user = get_optional_text_column(statement, first + 3);
    if (const auto ip = get_optional_text_column(statement, first + 4))
        threat.remote_ip = boost::asio::ip::make_address(*ip);
    threat.remote_user = get_optional_text_column(statement, first + 5);
    threat.remote_domain = get_optional_text_column(statement, first + 6);
    threat.sha256 = get_optional_blob_column(statement, first + 7);
}

qe_threat_t qe_lumbra_threats_db_t::connection_t::select_threat_by_id(std::int64_t threat_id)
{
    qe_threat_t threat;
    {
        statement_use_t use(threat_by_id_.get());
        bind_int64_parameter(threat_by_id_.get(), threat_id);
        if (!step_statement(threat_by_id_.get()))
            throw std::runtime_error("No threat found by id " + std::to_string(threat_id));
        read_threat_columns(threat_by_id_.get(), 0, threat);
    }
    select_history(threat_id, threat);
    return threat;
}

qe_threat_t qe_lumbra_threats_db_t::connection_t::select_threat_by_history_id(std::int64_t history_id)
{
    qe_threat_t threat;
    std::int64_t threat_id;
    {
        statement_use_t use(threat_by_history_id_.get());
        bind_int64_parameter(threat_by_history_id_.get(), history_id);
        if (!step_statement(threat_by_history_id_.get()))
            throw std::runtime_error("No threat found by id " + std::to_string(history_id));
        threat_id = get_int64_column(threat_by_history_id_.get(), 0);
        read_threat_columns(threat_by_history_id_.get(), 1, threat);
    }
    select_history(threat_id, threat);
    return threat;
}

void qe_lumbra_threats_db_t::connection_t::select_history(std::int64_t threat_id, qe_threat_t& threat)
{
    auto* statement = history_by_threat_id_.get();
    statement_use_t use(statement);
    bind_int64_parameter(statement, threat_id);
    while (step_statement(statement)) {
        qe_threat_t::history_entry_t entry;
        entry.moment = static_cast<std::time_t>(get_int64_column(statement, 0));
        entry.origin = static_cast<zv::Application>(get_int64_column(statement, 1));
        entry.origin_pid = static_cast<std::uint32_t>(get_int64_column(statement, 2));
        entry.event = static_cast<zv::FileEvent::ThreatEvent>(get_int64_column(statement, 3));
        if (const auto blob = get_optional_blob_column(statement, 4)) {
            // Present even when the blob does not parse completely.
            entry.scanreport.emplace();
            (void)entry.scanreport->ParseFromString(*blob);
        }
        if (const auto neutralized = get_optional_int64_column(statement, 5))
            entry.neutralized = *neutralized != 0;
        if (const auto code = get_optional_int64_column(statement, 6))
            entry.error = static_cast<zv::ErrorCode>(*code);
        entry.error_what = get_optional_text_column(statement, 7).value_or(std::string());
        threat.history.push_back(std::move(entry));
    }
}
