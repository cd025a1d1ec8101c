#pragma once
// A thin layer over SQLite 3: one connection to a database file, opened only
// through checked descriptors, prepared update and select statements, binding,
// column reading, and a scoped use that leaves a statement cleared and reset
// for its next use. Every failure is a sqlite_error_t with SQLite's own text.
//
//   qe::sqlite::statement_use_t use(select);
//   select.bind_text(1, uuid);
//   while (!select.next())
//       out.push_back(select.column_text(0));
//
// A connection and its statements are used by one thread at a time; there is
// no lock. Statements are destroyed before their connection.

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace qe::sqlite {

class sqlite_error_t : public std::runtime_error {
public:
    // `system_errno`: the errno of the system call behind the failure, 0 when
    // none is known.
    sqlite_error_t(const std::string& what, int result, int system_errno = 0);

    // SQLite's result code of the failing call (SQLITE_CORRUPT, SQLITE_BUSY, ...),
    // reduced to its primary code, so that callers can tell a damaged file from
    // a refused statement.
    int code() const noexcept { return code_; }
    // For SQLITE_CANTOPEN and SQLITE_IOERR, the errno of the failing system
    // call (EMFILE, ENOSPC, ...), so that a lack of resources is told from a
    // bad file; 0 otherwise.
    int system_errno() const noexcept { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

// Opens the database `path` with the SQLITE_OPEN_* `flags` through the checked
// file system (file_scope.hpp), within the calling thread's scope, which must
// be of `path` and outlive the connection. Throws "Cannot open database
// connection: ..." with SQLite's text; "not a regular file" when the scope
// refused the database itself; "its files cannot be opened with checks here"
// (SQLITE_MISUSE) when this SQLite cannot replace its system calls.
sqlite3* open_checked(const std::string& path, int flags);

class connection_t {
public:
    connection_t() = default;
    ~connection_t();
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    // Opens (creating when missing) the file for reading and writing through
    // open_checked, with a 100 ms busy timeout: on a thread holding a file
    // scope of `path` (file_scope.hpp) for the connection's whole life.
    // Throws "Cannot open database connection: ...".
    void open(const std::string& path);
    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// Parameter indices count from 1, column indices from 0.
class statement_t {
public:
    explicit statement_t(connection_t& connection) : connection_(&connection) {}
    // Resets and finalizes; never throws.
    virtual ~statement_t();
    statement_t(const statement_t&) = delete;
    statement_t& operator=(const statement_t&) = delete;

    // Throws "Cannot prepare statement: ..."; SQLITE_BUSY is retried.
    void prepare(const std::string& sql);
    // Throw "Cannot bind parameters to query: ..." (also for an index outside
    // the statement's parameters).
    void bind_int64(int index, std::int64_t value);
    // Stored up to the first NUL character; SQLite keeps its own copy.
    void bind_text(int index, const std::string& value);
    // A NULL column reads as 0 and as the empty string.
    std::int64_t column_int64(int index) const;
    std::string column_text(int index) const;
    // Clears every binding (unbound parameters are NULL) and resets.
    void reset();

    // One step: execute() or next() of the derived statement.
    virtual bool step() = 0;

    std::uint32_t use_count() const { return use_count_; }

protected:
    // sqlite3_step, repeated while SQLite reports SQLITE_BUSY.
    int step_once();
    [[noreturn]] void fail(const char* prefix, int result) const;

    connection_t* connection_;
    sqlite3_stmt* handle_ = nullptr;

private:
    friend class statement_use_t;
    std::uint32_t use_count_ = 0;
};

class update_statement_t : public statement_t {
public:
    using statement_t::statement_t;
    // True when done; a row or a failure throws "Cannot execute statement: ...".
    bool execute();
    bool step() override { return execute(); }
};

class select_statement_t : public statement_t {
public:
    using statement_t::statement_t;
    // True for "no more rows"; false with a row to read. Throws
    // "Cannot execute select statement: ...".
    bool next();
    bool step() override { return next(); }
};

// One use of a statement: on every way out, its bindings are cleared and it is
// reset, so no value or half-read result reaches the next use.
class statement_use_t {
public:
    explicit statement_use_t(statement_t& statement) : statement_(&statement) { ++statement_->use_count_; }
    ~statement_use_t()
    {
        --statement_->use_count_;
        statement_->reset();
    }
    statement_use_t(const statement_use_t&) = delete;
    statement_use_t& operator=(const statement_use_t&) = delete;

private:
    statement_t* statement_;
};

}  // namespace qe::sqlite
