#include "agent/base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include "agent/base/sqlite/file_scope.hpp"

namespace qe::sqlite {

namespace {

// Without a handle SQLite could not even allocate one.
std::string message_of(sqlite3* handle) { return handle ? sqlite3_errmsg(handle) : sqlite3_errstr(SQLITE_NOMEM); }

// SQLite records the errno only for failures of its file layer.
int system_errno_of(sqlite3* handle, int result)
{
    const int primary = result & 0xff;
    return handle && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) ? sqlite3_system_errno(handle) : 0;
}

}  // namespace

sqlite_error_t::sqlite_error_t(const std::string& what, int result, int system_errno)
    : std::runtime_error(what), code_(result & 0xff), system_errno_(system_errno)
{
}

connection_t::~connection_t() { sqlite3_close(handle_); }

sqlite3* open_checked(const std::string& path, int flags)
{
    const file_scope_t* scope = file_scope_t::current();
    if (!scope || scope->path() != path)
        throw sqlite_error_t("Cannot open database connection: no file scope of it on this thread", SQLITE_MISUSE);
    const char* vfs = checked_vfs_name();
    if (!vfs)
        throw sqlite_error_t("Cannot open database connection: its files cannot be opened with checks here",
                             SQLITE_MISUSE);
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &handle, flags, vfs);
    if (result == SQLITE_OK)
        return handle;
    const sqlite_error_t error("Cannot open database connection: " +
                                   (scope->refused() ? std::string("not a regular file") : message_of(handle)),
                               result, system_errno_of(handle, result));
    sqlite3_close(handle);
    throw error;
}

void connection_t::open(const std::string& path)
{
    // A second open must not leak the first connection.
    sqlite3_close(handle_);
    handle_ = nullptr;
    handle_ = open_checked(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_busy_timeout(handle_, 100);
}

statement_t::~statement_t()
{
    if (handle_) {
        reset();
        sqlite3_finalize(handle_);
    }
}

void statement_t::fail(const char* prefix, int result) const
{
    throw sqlite_error_t(prefix + message_of(connection_->handle()), result,
                         system_errno_of(connection_->handle(), result));
}

void statement_t::prepare(const std::string& sql)
{
    sqlite3_finalize(handle_);
    handle_ = nullptr;
    int result;
    do {
        result = sqlite3_prepare_v2(connection_->handle(), sql.c_str(), -1, &handle_, nullptr);
    } while (result == SQLITE_BUSY);
    if (result != SQLITE_OK)
        fail("Cannot prepare statement: ", result);
}

void statement_t::bind_int64(int index, std::int64_t value)
{
    const int result = sqlite3_bind_int64(handle_, index, value);
    if (result != SQLITE_OK)
        fail("Cannot bind parameters to query: ", result);
}

void statement_t::bind_text(int index, const std::string& value)
{
    const int result = sqlite3_bind_text(handle_, index, value.c_str(), -1, SQLITE_TRANSIENT);
    if (result != SQLITE_OK)
        fail("Cannot bind parameters to query: ", result);
}

std::int64_t statement_t::column_int64(int index) const { return sqlite3_column_int64(handle_, index); }

std::string statement_t::column_text(int index) const
{
    const auto* text = sqlite3_column_text(handle_, index);
    const int bytes = sqlite3_column_bytes(handle_, index);
    if (!text || bytes == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

void statement_t::reset()
{
    sqlite3_clear_bindings(handle_);
    sqlite3_reset(handle_);
}

int statement_t::step_once()
{
    int result;
    do {
        result = sqlite3_step(handle_);
    } while (result == SQLITE_BUSY);
    return result;
}

bool update_statement_t::execute()
{
    const int result = step_once();
    if (result != SQLITE_DONE)
        fail("Cannot execute statement: ", result);
    return true;
}

bool select_statement_t::next()
{
    const int result = step_once();
    if (result == SQLITE_ROW)
        return false;
    if (result != SQLITE_DONE)
        fail("Cannot execute select statement: ", result);
    return true;
}

}  // namespace qe::sqlite
