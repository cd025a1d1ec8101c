#pragma once
// Reads threats and their history from the scanning service's own SQLite
// database, opened read-only: one worker thread opens the database, then runs
// the lookups one at a time in the order asked and posts each result back to
// the io thread. The service names the file, so everything that may wait in
// the kernel on it (the open, the reads of the statements' preparation and of
// each lookup) runs on the worker, never on the io thread.
//
// Built and destroyed on the io thread, where every callback runs. The worker
// holds what it shares with the reader (queue, stop flag, its outlet) by a
// shared pointer, and the connection is its own: the destructor joins a worker
// that waits for work and leaves one that is opening or looking up to end on
// its own (it posts nothing once stopped), so a worker stuck in a system call
// never holds up the stop. Queued lookups and results not yet delivered are
// dropped, uncalled.

#include "schemas/support/threat_record.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class qe_lumbra_threats_db_t {
public:
    using callback_t = std::function<void(std::exception_ptr, qe_threat_t)>;
    using open_callback_t = std::function<void(std::exception_ptr)>;

    // How long one prepare or step goes on retrying a locked database before
    // it fails with SQLite's "database is locked".
    static constexpr std::chrono::milliseconds default_busy_limit{10000};

    // Starts the worker on `path`, which must be absolute (never a URI; else
    // throws std::runtime_error "Cannot open database connection: the path is
    // not absolute" and starts nothing), and returns at once. The worker opens
    // the file read-only (never creating it, never through a link, only a
    // regular file of a storage file system; its journal and write-ahead log
    // beside it the same way) and prepares the statements; `opened` then gets
    // null or the failure ("Cannot open database connection: ...", "Cannot
    // prepare statement: ..."). Lookups asked meanwhile wait for the open;
    // after a failed one each fails with its text.
    qe_lumbra_threats_db_t(boost::asio::io_context& io, const std::string& path,
                           std::chrono::milliseconds busy_limit = default_busy_limit, open_callback_t opened = {});
    ~qe_lumbra_threats_db_t();
    qe_lumbra_threats_db_t(const qe_lumbra_threats_db_t&) = delete;
    qe_lumbra_threats_db_t& operator=(const qe_lumbra_threats_db_t&) = delete;

    // True once the open has succeeded (known on the io thread when `opened`
    // hears of it).
    bool is_open() const { return open_; }

    // Queue one lookup and return at once; the callback gets the record, or
    // the failure and an empty record.
    void get_threat_by_history_id(std::int64_t history_id, callback_t callback);
    void get_threat_by_id(std::int64_t threat_id, callback_t callback);

    // Tests only: the workers of readers built from now on call `hook` first,
    // before they open anything (a test blocks it to hold a worker).
    static void set_before_open_for_tests(std::function<void()> hook);

private:
    enum class key_t { threat_id, history_id };
    struct lookup_t {
        key_t key;
        std::int64_t id;
    };
    struct shared_t;
    class connection_t;

    void queue(lookup_t lookup, callback_t callback);
    // Hands the oldest lookup's callback its answer, or drops it uncalled.
    void deliver(std::exception_ptr error, qe_threat_t threat, bool call);
    static void run(const std::shared_ptr<shared_t>& shared);

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    std::shared_ptr<shared_t> shared_;
    open_callback_t opened_;
    bool open_ = false;
    // The callbacks of the lookups asked, oldest first: the worker answers
    // each lookup once, in order.
    std::deque<callback_t> waiting_;
    std::thread worker_;
};
