// The threats database reader against databases written by the sqlite3
// command line (rollback journal and WAL), scan reports encoded by hand.

#include "agent/scan/lumbra_threats_db.hpp"

#include "fifo_hold.hpp"
#include "kernel_hold.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const schema = R"(
CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment INTEGER, path BLOB, sha1 BLOB, owner_uid,
  owner_user TEXT, remote_ip TEXT, remote_user TEXT, remote_domain TEXT, sha256 BLOB);
CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment INTEGER, origin INTEGER,
  origin_pid INTEGER, event INTEGER, scanreport BLOB, neutralized INTEGER, error_code INTEGER, error_what TEXT);
)";

// The scan reports are encoded by hand: X'0a022f6632050801120156' is
// ScanReport {object: "/f", virus {type: KV_KNOWN_VIRUS, name: "V"}}, and
// X'0a022f66320508' the same cut short inside the virus.
const char* const rows = R"(
INSERT INTO threat VALUES (1, 1700000000, X'2f66', X'00ff', 4294967297, 'alice', '10.1.2.3', 'bob', 'corp', X'abcd');
INSERT INTO history VALUES (30, 1, 1700000030, 400, 77, 3, NULL, 5, 22, 'disk full');
INSERT INTO history VALUES (10, 1, 1700000010, 3, 12, 1, X'0a022f6632050801120156', 0, NULL, NULL);
INSERT INTO history VALUES (20, 1, 1700000020, 3, 12, 2, X'0a022f66320508', NULL, NULL, NULL);
INSERT INTO threat VALUES (2, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO history VALUES (40, 2, 6, 2, 1, 1, NULL, NULL, NULL, NULL);
INSERT INTO threat VALUES (3, 5, NULL, NULL, NULL, NULL, 'not-an-address', NULL, NULL, NULL);
INSERT INTO history VALUES (50, 3, 6, 2, 1, 1, NULL, NULL, NULL, NULL);
INSERT INTO threat VALUES (4, 5, NULL, NULL, '12', NULL, NULL, NULL, NULL, NULL);
INSERT INTO history VALUES (60, 4, 6, 2, 1, 1, NULL, NULL, NULL, NULL);
INSERT INTO threat VALUES (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO threat VALUES (6, 5, NULL, NULL, NULL, NULL, '::1', NULL, NULL, NULL);
)";

// Writes a database with the sqlite3 command line.
void make_db(const std::string& path, const std::string& sql, bool wal = false)
{
    const std::string script = path + ".sql";
    std::ofstream(script) << (wal ? "PRAGMA journal_mode=WAL;\n" : "") << sql;
    int status = -1;
    shell_output("sqlite3 '" + path + "' < '" + script + "' > /dev/null", &status);
    ASSERT_EQ(status, 0);
}

std::string text_of(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct answer_t {
    std::string error;  // "ok" on success
    qe_threat_t threat;
};

struct db_harness_t {
    explicit db_harness_t(bool wal = false)
    {
        make_db(path, std::string(schema) + rows, wal);
    }
    // Runs one lookup to its answer.
    answer_t lookup(bool by_history, std::int64_t id)
    {
        std::optional<answer_t> answer;
        auto callback = [&](std::exception_ptr error, qe_threat_t threat) {
            answer = answer_t{error ? text_of(error) : "ok", std::move(threat)};
        };
        if (by_history)
            reader->get_threat_by_history_id(id, callback);
        else
            reader->get_threat_by_id(id, callback);
        run_until([&] { return answer.has_value(); }, 30s);
        return answer.value_or(answer_t{"no answer", {}});
    }
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
    }

    temp_dir_t dir;
    std::string path = dir / "threats.db";
    boost::asio::io_context io;
    std::unique_ptr<qe_lumbra_threats_db_t> reader;
};

}  // namespace

// A full threat row and three history rows, found by history id or by threat
// id, in either journal mode: every column lands in its field, the history in
// increasing id whatever the insertion order.
TEST(lumbra_threats_db, lookups_read_the_threat_and_its_history)
{
    for (bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        db_harness_t h(wal);
        if (wal) {
            ASSERT_EQ(shell_output("sqlite3 '" + h.path + "' 'PRAGMA journal_mode;'"), "wal\n");
        }
        h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
        const auto by_history = h.lookup(true, 20);
        const auto by_id = h.lookup(false, 1);
        for (const auto* answer : {&by_history, &by_id}) {
            ASSERT_EQ(answer->error, "ok");
            const auto& t = answer->threat;
            EXPECT_EQ(t.moment, 1700000000);
            EXPECT_EQ(t.sha1, std::string("\x00\xff", 2));
            EXPECT_EQ(t.owner_uid, 1u);  // the low 32 bits
            EXPECT_EQ(t.owner_user, "alice");
            EXPECT_EQ(t.remote_ip, boost::asio::ip::make_address("10.1.2.3"));
            EXPECT_EQ(t.remote_user, "bob");
            EXPECT_EQ(t.remote_domain, "corp");
            EXPECT_EQ(t.sha256, "\xab\xcd");
            ASSERT_EQ(t.history.size(), 3u);
            const auto& detect = t.history[0];
            EXPECT_EQ(detect.moment, 1700000010);
            EXPECT_EQ(detect.origin, zv::APP_LUMBRA);
            EXPECT_EQ(detect.origin_pid, 12u);
            EXPECT_EQ(detect.event, zv::FileEvent::DETECT);
            ASSERT_TRUE(detect.scanreport);
            EXPECT_EQ(detect.scanreport->object(), "/f");
            ASSERT_EQ(detect.scanreport->virus_size(), 1);
            EXPECT_EQ(detect.scanreport->virus(0).name(), "V");
            EXPECT_EQ(detect.neutralized, false);
            EXPECT_EQ(detect.error, zv::EC_OK);
            EXPECT_EQ(detect.error_what, "");
            // A report cut short still counts as present.
            EXPECT_EQ(t.history[1].event, zv::FileEvent::CURE);
            ASSERT_TRUE(t.history[1].scanreport);
            EXPECT_EQ(t.history[1].scanreport->object(), "/f");
            EXPECT_FALSE(t.history[1].neutralized);
            const auto& last = t.history[2];
            EXPECT_EQ(last.origin, zv::APP_QESKAN);
            EXPECT_FALSE(last.scanreport);
            EXPECT_EQ(last.neutralized, true);
            EXPECT_EQ(last.error, zv::EC_IO_ERROR);
            EXPECT_EQ(last.error_what, "disk full");
        }
        // All optional columns NULL: every optional field absent.
        const auto bare = h.lookup(true, 40);
        ASSERT_EQ(bare.error, "ok");
        EXPECT_FALSE(bare.threat.sha1 || bare.threat.owner_uid || bare.threat.owner_user || bare.threat.remote_ip ||
                     bare.threat.remote_user || bare.threat.remote_domain || bare.threat.sha256);
        ASSERT_EQ(bare.threat.history.size(), 1u);
        EXPECT_FALSE(bare.threat.history[0].scanreport || bare.threat.history[0].neutralized);
        EXPECT_EQ(h.lookup(false, 6).threat.remote_ip, boost::asio::ip::make_address("::1"));
    }
}

// Failed lookups answer with their error and an empty record; the next lookup
// of an existing threat succeeds.
TEST(lumbra_threats_db, failed_lookups_leave_the_reader_usable)
{
    db_harness_t h;
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
    struct case_t {
        bool by_history;
        std::int64_t id;
        std::string error;
    };
    const case_t cases[] = {
        {true, 999, "No threat found by id 999"},
        {false, -5, "No threat found by id -5"},
        {true, 50, ""},  // the address parser's own text
        {true, 60, "Invalid column type"},
        {false, 5, "Invalid column type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto failed = h.lookup(c.by_history, c.id);
        EXPECT_NE(failed.error, "ok");
        if (!c.error.empty()) {
            EXPECT_EQ(failed.error, c.error);
        }
        EXPECT_TRUE(failed.threat.history.empty());
        EXPECT_EQ(failed.threat.moment, 0);
        const auto next = h.lookup(true, 10);
        EXPECT_EQ(next.error, "ok");
        EXPECT_EQ(next.threat.history.size(), 3u);
    }
}

// Answers come in the order asked; a reader destroyed with lookups queued
// calls none of them, nor those already posted.
TEST(lumbra_threats_db, order_of_answers_and_destruction_with_lookups_queued)
{
    db_harness_t h;
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
    std::vector<std::int64_t> answered;
    for (std::int64_t id : {30, 999, 40, 10})
        h.reader->get_threat_by_history_id(id, [&answered, id](std::exception_ptr, qe_threat_t) { answered.push_back(id); });
    h.run_until([&] { return answered.size() == 4; });
    EXPECT_EQ(answered, (std::vector<std::int64_t>{30, 999, 40, 10}));

    int calls = 0;
    for (int i = 0; i < 2000; ++i)
        h.reader->get_threat_by_history_id(10, [&calls](std::exception_ptr, qe_threat_t) { ++calls; });
    h.reader.reset();
    h.run_until([] { return false; }, 50ms);
    EXPECT_EQ(calls, 0);
}

// A database that is not there is never created: the open fails, through
// its callback and through every lookup.
TEST(lumbra_threats_db, a_missing_file_fails_the_open)
{
    db_harness_t h;
    const std::string missing = h.dir / "none.db";
    std::optional<std::string> opened;
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(
        h.io, missing, qe_lumbra_threats_db_t::default_busy_limit,
        [&](std::exception_ptr error) { opened = error ? text_of(error) : "ok"; });
    EXPECT_FALSE(opened) << "called inside the constructor";
    const auto first = h.lookup(true, 10);
    EXPECT_EQ(opened.value_or("no answer"), "Cannot open database connection: unable to open database file");
    EXPECT_EQ(first.error, "Cannot open database connection: unable to open database file");
    EXPECT_EQ(h.lookup(false, 1).error, first.error);
    EXPECT_FALSE(std::filesystem::exists(missing));

    // An existing one opens, and says so before any lookup is answered.
    opened.reset();
    bool looked_up = false;
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path, qe_lumbra_threats_db_t::default_busy_limit,
                                                        [&](std::exception_ptr error) {
                                                            EXPECT_FALSE(looked_up);
                                                            opened = error ? text_of(error) : "ok";
                                                        });
    h.reader->get_threat_by_history_id(10, [&](std::exception_ptr, qe_threat_t) { looked_up = true; });
    h.run_until([&] { return looked_up; });
    EXPECT_EQ(opened.value_or("no answer"), "ok");
}

// Only an absolute path is opened: a "file:" URI (which this SQLite build
// would take, with its mode and vfs options) and a relative path are refused,
// and nothing is created.
TEST(lumbra_threats_db, only_an_absolute_path_is_opened)
{
    db_harness_t h;
    const std::string refused[] = {
        "file:" + h.path,
        "file:" + (h.dir / "made.db") + "?mode=rwc",
        "file:made.db?mode=rwc",
        "threats.db",
        "",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        try {
            qe_lumbra_threats_db_t reader(h.io, path);
            FAIL() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open database connection: the path is not absolute");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "made.db"));
    EXPECT_FALSE(std::filesystem::exists("made.db"));
    // The same file by its absolute path is read.
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
    EXPECT_EQ(h.lookup(true, 10).error, "ok");
}

namespace {

// An io_context run by a thread of its own, so that the test sees whether the
// io thread is held.
class io_thread_t {
public:
    io_thread_t() : guard_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~io_thread_t()
    {
        guard_.reset();
        thread_.join();
    }
    io_thread_t(const io_thread_t&) = delete;
    io_thread_t& operator=(const io_thread_t&) = delete;

    // Runs `task` on the io thread; ready once it has run.
    std::future<void> post(std::function<void()> task)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        boost::asio::post(io, [task = std::move(task), done] {
            task();
            done->set_value();
        });
        return ran;
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct probe_t {
    bool held = false;   // the io thread stopped running handlers
    std::string answer;  // of a lookup of history id 10: "ok" or the failure
};

// Builds a reader of `path` on an io thread and asks it for history id 10; a
// handler posted behind that shows whether the io thread was held (by one of
// `fifos`).
probe_t probe(const std::string& path, const std::vector<std::string>& fifos = {})
{
    io_thread_t io;
    std::unique_ptr<qe_lumbra_threats_db_t> reader;
    std::promise<std::string> answer;
    probe_t result;
    const auto ask = [&] {
        try {
            reader = std::make_unique<qe_lumbra_threats_db_t>(io.io, path);
            reader->get_threat_by_history_id(10, [&answer](std::exception_ptr error, qe_threat_t) {
                answer.set_value(error ? text_of(error) : "ok");
            });
        } catch (const std::exception& e) {
            answer.set_value(std::string("thrown by the constructor: ") + e.what());
        }
    };
    io.post(ask);
    result.held = held_by_fifo(io.post([] {}), fifos);
    auto answered = answer.get_future();
    result.answer = answered.wait_for(30s) == std::future_status::ready ? answered.get() : "no answer";
    io.post([&] { reader.reset(); }).wait();
    return result;
}

}  // namespace

// A FIFO named as the database, reached through a link, or lying where SQLite
// looks for the database's journal, and the "regular" files of proc and sysfs
// fail the open, which never waits on them, nor holds the io thread.
TEST(lumbra_threats_db, what_is_no_database_file_fails_the_open_without_waiting)
{
    db_harness_t h;
    const std::string fifo = h.dir / "fifo.db";
    const std::string journal = h.path + "-journal";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, h.dir / "link.db");
    std::filesystem::create_symlink(h.path, h.dir / "good-link.db");
    struct case_t {
        std::string path;
        std::string error;
    };
    const case_t cases[] = {
        {fifo, "Cannot open database connection: not a regular file"},
        {h.dir / "link.db", "Cannot open database connection: not a regular file"},
        {h.dir / "good-link.db", "Cannot open database connection: not a regular file"},  // never followed
        {"/proc/self/status", "Cannot open database connection: not a regular file"},
        {"/sys/kernel/uevent_seqnum", "Cannot open database connection: not a regular file"},
        {h.path, "Cannot prepare statement: attempt to write a readonly database"},  // taken for a hot journal
    };
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto probed = probe(c.path, {fifo, journal});
        EXPECT_FALSE(probed.held);
        EXPECT_EQ(probed.answer, c.error);
    }
    // Without the FIFO the same database is read.
    std::filesystem::remove(journal);
    EXPECT_EQ(probe(h.path).answer, "ok");
}

// The write-ahead log and its index are opened beside the database the same
// way: a FIFO in their place fails the open rather than the io thread.
TEST(lumbra_threats_db, a_fifo_beside_a_wal_database_fails_the_open)
{
    for (const char* suffix : {"-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        db_harness_t h(true);
        const std::string beside = h.path + suffix;
        std::filesystem::remove(beside);
        ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
        const auto probed = probe(h.path, {beside});
        EXPECT_FALSE(probed.held);
        EXPECT_EQ(probed.answer, "Cannot prepare statement: unable to open database file");
    }
}

// A FIFO swapped in for the database, by another process, at any moment of
// the open: what is opened is what is checked, so each open reads the
// database or fails, and none waits for a writer of the FIFO.
TEST(lumbra_threats_db, a_fifo_swapped_in_during_the_open_fails_it_without_waiting)
{
    db_harness_t h;
    const std::string fifo = h.dir / "fifo.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> swapping{true};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (swapping) {
            if (::renameat2(AT_FDCWD, h.path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    std::map<std::string, int> answers;
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        const auto probed = probe(h.path, {fifo, h.path});
        held = probed.held;
        ++answers[probed.answer];
    }
    swapping = false;
    swapper.join();
    EXPECT_FALSE(held);
    EXPECT_GT(swaps, 0);
    for (const auto& [answer, count] : answers) {
        SCOPED_TRACE(count);
        EXPECT_TRUE(answer == "ok" || answer == "Cannot open database connection: not a regular file") << answer;
    }
}

// A worker that never comes back from the kernel holds up nothing: the io
// thread goes on, the lookups wait, the destructor returns; and when the
// worker does come back, after the reader and its io_context are gone, it
// posts nothing and ends, having touched neither.
TEST(lumbra_threats_db, a_worker_stuck_in_the_kernel_holds_up_nothing)
{
    kernel_hold_t held(&qe_lumbra_threats_db_t::set_before_open_for_tests);
    {
        db_harness_t h;
        h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
        bool answered = false, other = false;
        h.reader->get_threat_by_history_id(10, [&](std::exception_ptr, qe_threat_t) { answered = true; });
        boost::asio::post(h.io, [&] { other = true; });
        h.run_until([&] { return other; });
        EXPECT_TRUE(other);
        h.run_until([] { return false; }, 50ms);
        EXPECT_FALSE(answered);
        EXPECT_TRUE(held.returns_while_held([&] { h.reader.reset(); })) << "the destructor waited for the worker";
        h.run_until([] { return false; }, 50ms);
        EXPECT_FALSE(answered);
    }
    held.release();
    EXPECT_TRUE(held.workers_ended());
}

namespace {

// A writer holding the database's exclusive lock from lock() until release():
// the test, not a sleep of the writer, decides how long the lock lasts, so
// load can neither end it early nor keep it past its release.
class locking_writer_t {
public:
    explicit locking_writer_t(const db_harness_t& h)
        : path_(h.path), locked_(h.dir / "locked"), release_(h.dir / "release"), unlocked_(h.dir / "unlocked")
    {
    }
    ~locking_writer_t()
    {
        if (held_)
            release();
    }
    locking_writer_t(const locking_writer_t&) = delete;
    locking_writer_t& operator=(const locking_writer_t&) = delete;

    void lock()
    {
        for (const auto& file : {locked_, release_, unlocked_})
            std::filesystem::remove(file);
        const std::string command =
            "(echo 'BEGIN EXCLUSIVE; INSERT INTO threat (threat_id, moment) VALUES (NULL, 1);'; echo '.shell touch " +
            locked_ + "'; while [ ! -e '" + release_ + "' ]; do sleep 0.01; done; echo 'COMMIT;'; echo '.shell touch " +
            unlocked_ + "') | sqlite3 '" + path_ + "' > /dev/null 2>&1 &";
        ASSERT_EQ(std::system(command.c_str()), 0);
        held_ = true;
        ASSERT_TRUE(wait_for(locked_)) << "the writer never took the lock";
    }
    // Returns once the writer has committed.
    void release()
    {
        held_ = false;
        std::ofstream{release_};
        ASSERT_TRUE(wait_for(unlocked_)) << "the writer never committed";
    }

private:
    static bool wait_for(const std::string& file)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return std::filesystem::exists(file);
    }

    std::string path_, locked_, release_, unlocked_;
    bool held_ = false;
};

}  // namespace

// A writer's exclusive lock is waited out within the limit, fails the lookup
// with "database is locked" past it, and does not hold up the destructor.
TEST(lumbra_threats_db, a_locked_database_is_waited_for_within_bounds)
{
    db_harness_t h;
    locking_writer_t writer(h);
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path, 300ms);
    writer.lock();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(h.lookup(true, 10).error, "Cannot execute sql statement: database is locked");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
    writer.release();
    EXPECT_EQ(h.lookup(true, 10).error, "ok");

    // The default limit outlasts a lock held while the lookup waits.
    h.reader = std::make_unique<qe_lumbra_threats_db_t>(h.io, h.path);
    writer.lock();
    std::optional<std::string> answer;
    h.reader->get_threat_by_history_id(10, [&](std::exception_ptr error, qe_threat_t) {
        answer = error ? "failed" : "ok";
    });
    h.run_until([&] { return answer.has_value(); }, 600ms);
    EXPECT_FALSE(answer) << "answered while locked";
    writer.release();
    h.run_until([&] { return answer.has_value(); }, 30s);
    EXPECT_EQ(answer.value_or("no answer"), "ok");

    // The destructor returns without waiting out the limit, and the lookup is
    // never answered.
    writer.lock();
    bool called = false;
    h.reader->get_threat_by_history_id(10, [&](std::exception_ptr, qe_threat_t) { called = true; });
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    h.reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, qe_lumbra_threats_db_t::default_busy_limit / 5);
    h.run_until([] { return false; }, 50ms);
    EXPECT_FALSE(called);
    writer.release();
}
