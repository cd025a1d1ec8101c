#pragma once
// Reads threats and their history from the scanning service's own SQLite
// database, opened read-only: one worker thread runs the lookups one at a
// time in the order asked and posts each result back to the io thread.
//
// Built and destroyed on the io thread, where every callback runs. The worker
// alone uses the database once the constructor has returned; the mutex guards
// only the queue and the stop flag. Destroying the reader joins the worker
// (the lookup it runs finishes first) and drops every queued lookup and every
// result not yet delivered, uncalled.

#include "schemas/support/threat_record.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

class qe_lumbra_threats_db_t {
public:
    using callback_t = std::function<void(std::exception_ptr, qe_threat_t)>;

    // How long one prepare or step goes on retrying a locked database before
    // it fails with SQLite's "database is locked".
    static constexpr std::chrono::milliseconds default_busy_limit{10000};

    // Opens `path`, which must be absolute (never a URI), read-only (never
    // creating it) and prepares the statements;
    // throws std::runtime_error ("Cannot open database connection: ...",
    // "Cannot prepare statement: ...") leaving nothing open.
    qe_lumbra_threats_db_t(boost::asio::io_context& io, const std::string& path,
                           std::chrono::milliseconds busy_limit = default_busy_limit);
    ~qe_lumbra_threats_db_t();
    qe_lumbra_threats_db_t(const qe_lumbra_threats_db_t&) = delete;
    qe_lumbra_threats_db_t& operator=(const qe_lumbra_threats_db_t&) = delete;

    // Queue one lookup and return at once; the callback gets the record, or
    // the failure and an empty record.
    void get_threat_by_history_id(std::int64_t history_id, callback_t callback);
    void get_threat_by_id(std::int64_t threat_id, callback_t callback);

private:
    struct by_threat_id_t {
        std::int64_t id;
        callback_t callback;
    };
    struct by_history_id_t {
        std::int64_t id;
        callback_t callback;
    };
    using lookup_t = std::variant<by_threat_id_t, by_history_id_t>;

    // A prepared statement, finalized with its owner.
    struct statement_deleter_t {
        void operator()(sqlite3_stmt* statement) const;
    };
    using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_deleter_t>;

    void queue(lookup_t lookup);
    void run();
    // Waits for the next lookup and posts its answer; false once stopped.
    bool answer_next();
    qe_threat_t select_threat_by_id(std::int64_t threat_id);
    qe_threat_t select_threat_by_history_id(std::int64_t history_id);
    void select_history(std::int64_t threat_id, qe_threat_t& threat);
    // The columns from `first` on: moment, sha1, owner_uid, owner_user,
    // remote_ip, remote_user, remote_domain, sha256.
    static void read_threat_columns(sqlite3_stmt* statement, int first, qe_threat_t& threat);
    statement_ptr prepare_statement(const char* sql);
    // True for a row, false when done; waits out a locked database within the limit.
    bool step_statement(sqlite3_stmt* statement);
    void bind_int64_parameter(sqlite3_stmt* statement, std::int64_t value);
    bool stopping();

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    boost::asio::io_context& io_;
    std::chrono::milliseconds busy_limit_;
    sqlite3* db_ = nullptr;
    statement_ptr threat_by_id_;
    statement_ptr history_by_threat_id_;
    statement_ptr threat_by_history_id_;
    std::condition_variable wake_;
    std::mutex mutex_;
    bool stop_ = false;
    std::list<lookup_t> queue_;
    std::thread worker_;
};
