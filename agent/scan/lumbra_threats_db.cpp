#include "agent/scan/lumbra_threats_db.hpp"

#include <boost/asio/post.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include "agent/base/caught_exception.hpp"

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

// True when `path` names something other than a regular file: a FIFO, a
// device, a socket, a directory or a link (not followed). Checked by lstat,
// not by an open: closing a descriptor of the database would drop this
// process's locks on it.
bool names_other_than_regular(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// The default file system, except that it opens only regular files: the
// database, its journal and its write-ahead log are named after a path a peer
// sends, and a blocking open of a FIFO there would hold the io thread until a
// writer comes. Its other calls are the default's own, with its own data.
class regular_only_vfs_t {
public:
    // Registered once, not as the default.
    static const char* name()
    {
        static regular_only_vfs_t vfs;
        return vfs.vfs_.zName;
    }

private:
    regular_only_vfs_t()
    {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "zv-regular-only";
        vfs_.pNext = nullptr;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 0);
    }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
    {
        if (name && names_other_than_regular(name)) {
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
        return base_->xOpen(base_, name, file, flags, out_flags);
    }

    static inline sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
};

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

void qe_lumbra_threats_db_t::statement_deleter_t::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

qe_lumbra_threats_db_t::qe_lumbra_threats_db_t(boost::asio::io_context& io, const std::string& path,
                                               std::chrono::milliseconds busy_limit)
    : io_(io), busy_limit_(busy_limit)
{
    // A path from "/" on is never read as a URI, whatever SQLite's build
    // allows: "file:..." names and relative paths are refused.
    if (path.empty() || path.front() != '/')
        throw std::runtime_error("Cannot open database connection: the path is not absolute");
    if (names_other_than_regular(path.c_str()))
        throw std::runtime_error("Cannot open database connection: not a regular file");
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, regular_only_vfs_t::name()) != SQLITE_OK) {
        const std::string text = std::string("Cannot open database connection: ") + sqlite3_errmsg(db_);
        sqlite3_close(db_);
        throw std::runtime_error(text);
    }
    try {
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        threat_by_id_ = prepare_statement(threat_by_id_sql);
        history_by_threat_id_ = prepare_statement(history_by_threat_id_sql);
        threat_by_history_id_ = prepare_statement(threat_by_history_id_sql);
        worker_ = std::thread([this] { run(); });
    } catch (...) {
        threat_by_id_.reset();
        history_by_threat_id_.reset();
        threat_by_history_id_.reset();
        sqlite3_close(db_);
        throw;
    }
}

qe_lumbra_threats_db_t::~qe_lumbra_threats_db_t()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
    queue_.clear();
    threat_by_id_.reset();
    history_by_threat_id_.reset();
    threat_by_history_id_.reset();
    sqlite3_close(db_);
    *destroyed_ = true;
}

void qe_lumbra_threats_db_t::get_threat_by_history_id(std::int64_t history_id, callback_t callback)
{
    queue(by_history_id_t{history_id, std::move(callback)});
}

void qe_lumbra_threats_db_t::get_threat_by_id(std::int64_t threat_id, callback_t callback)
{
    queue(by_threat_id_t{threat_id, std::move(callback)});
}

void qe_lumbra_threats_db_t::queue(lookup_t lookup)
{
    std::size_t length;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(lookup));
        length = queue_.size();
    }
    if (length == 1)
        wake_.notify_one();
}

bool qe_lumbra_threats_db_t::stopping()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void qe_lumbra_threats_db_t::run()
{
    for (;;) {
        bool stopped = false;
        // Anything but a lookup's own failure is thrown again on the io thread.
        std::exception_ptr escaped = caught_exception<std::exception>([&] { stopped = !answer_next(); });
        if (stopped)
            return;
        if (escaped)
            boost::asio::post(io_, [error = std::move(escaped)] { std::rethrow_exception(error); });
    }
}

bool qe_lumbra_threats_db_t::answer_next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_)
        return false;
    lookup_t lookup = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();

    auto [callback, find] = std::visit(
        [this](auto& l) -> std::pair<callback_t, std::function<qe_threat_t()>> {
            const auto id = l.id;
            if constexpr (std::is_same_v<std::decay_t<decltype(l)>, by_threat_id_t>)
                return {std::move(l.callback), [this, id] { return select_threat_by_id(id); }};
            else
                return {std::move(l.callback), [this, id] { return select_threat_by_history_id(id); }};
        },
        lookup);
    qe_threat_t threat;
    std::exception_ptr error = caught_exception<std::runtime_error>([&] { threat = find(); });
    boost::asio::post(io_, [destroyed = destroyed_, callback = std::move(callback), threat = std::move(threat),
                            error = std::move(error)]() {
        if (!*destroyed)
            callback(error, threat);
    });
    return true;
}

qe_lumbra_threats_db_t::statement_ptr qe_lumbra_threats_db_t::prepare_statement(const char* sql)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;
    for (;;) {
        sqlite3_stmt* statement = nullptr;
        const int result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        if (result == SQLITE_OK)
            return statement_ptr(statement);
        if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(std::string("Cannot prepare statement: ") + sqlite3_errmsg(db_));
        sqlite3_sleep(busy_sleep_ms);
    }
}

bool qe_lumbra_threats_db_t::step_statement(sqlite3_stmt* statement)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        // A locked database is waited out, but not past the limit nor past a stop.
        if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline || stopping())
            throw std::runtime_error(std::string("Cannot execute sql statement: ") + sqlite3_errmsg(db_));
        sqlite3_sleep(busy_sleep_ms);
    }
}

void qe_lumbra_threats_db_t::bind_int64_parameter(sqlite3_stmt* statement, std::int64_t value)
{
    if (sqlite3_bind_int64(statement, 1, value) != SQLITE_OK)
        throw std::runtime_error(std::string("Cannot bind parameters to query: ") + sqlite3_errmsg(db_));
}

void qe_lumbra_threats_db_t::read_threat_columns(sqlite3_stmt* statement, int first, qe_threat_t& threat)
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

qe_threat_t qe_lumbra_threats_db_t::select_threat_by_id(std::int64_t threat_id)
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

qe_threat_t qe_lumbra_threats_db_t::select_threat_by_history_id(std::int64_t history_id)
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

void qe_lumbra_threats_db_t::select_history(std::int64_t threat_id, qe_threat_t& threat)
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
