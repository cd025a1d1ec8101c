#include "agent/core/messages_db.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "fifo_hold.hpp"
#include "kernel_hold.hpp"
#include "messages_fixture.hpp"
#include "temp_dir.hpp"

namespace {

using db_t = qe_server_messages_db_t;

class MessagesDb : public ::testing::Test {
protected:
    // The outcome of a load as one event line, in the delegate's order.
    db_t::strings_callback_t record_load(const std::string& what)
    {
        return [this, what](const std::exception_ptr& error, db_t::strings_t result) {
            delegate.events.push_back(
                what + (error ? " failed " + std::to_string(error_code_of(error)) : " " + joined(result)));
        };
    }
    bool has_events(std::size_t n) { return delegate.events.size() >= n; }
    // The events with consecutive "inserted" ones as one: inserts made close
    // together may land in one batch or in several.
    std::vector<std::string> folded() const
    {
        std::vector<std::string> out;
        for (const auto& e : delegate.events) {
            if (!out.empty() && e.rfind("inserted ", 0) == 0 && out.back().rfind("inserted ", 0) == 0)
                out.back() += "," + e.substr(9);
            else
                out.push_back(e);
        }
        return out;
    }

    temp_dir_t dir;
    std::string path = dir / "srv_messages.db";
    boost::asio::io_context io;
    recording_delegate_t delegate;
    std::unique_ptr<db_t> db = std::make_unique<db_t>(io, delegate, path);
};

TEST_F(MessagesDb, InsertsWhileATaskWaitsShareOneTransactionAndOneEvent)
{
    // The side connection's write lock holds the worker inside the remove, so
    // the inserts meet one queued insert task.
    side_connection_t side(path);
    ASSERT_EQ(side.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
    db->remove({});
    db->remove([] {
        db_t::strings_t u;
        u.Add("gone");
        return u;
    }());
    for (const char* uuid : {"a", "b", "c"})
        db->insert(notification(uuid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(side.exec("COMMIT;"), SQLITE_OK);
    ASSERT_TRUE(run_until(io, [&] { return has_events(3); }));
    db->insert(notification("d"));
    ASSERT_TRUE(run_until(io, [&] { return has_events(4); }));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"removed ", "removed gone", "inserted a,b,c", "inserted d"}));
}

TEST_F(MessagesDb, OutcomesReachTheIoThreadInCallOrder)
{
    for (const char* uuid : {"a", "b"})
        db->insert(notification(uuid));
    db_t::strings_t a;
    a.Add("a");
    db->remove(a);
    db->load_unread_uuids(record_load("unread"));
    db->mark_as_read([] {
        db_t::strings_t u;
        u.Add("b");
        u.Add("never-stored");
        return u;
    }());
    db->load_unread_uuids(record_load("unread"));
    db->mark_as_read_all();
    db->remove_all();
    db->load_servers(record_load("servers"));
    ASSERT_TRUE(run_until(io, [&] { return folded().size() >= 8; }));
    EXPECT_EQ(folded(), (std::vector<std::string>{"inserted a,b", "removed a", "unread b", "marked b,never-stored",
                                                  "unread ", "marked all", "removed all", "servers "}));
}

TEST_F(MessagesDb, RemoveBeforeReportsTheRemovedRowsOnly)
{
    for (const auto& [uuid, timestamp] : {std::pair{"old", 100}, {"older", 50}, {"new", 300}})
        db->insert(notification(uuid, timestamp));
    // Cutoff 100 removes only the row below it; 50 finds nothing and reports
    // nothing; 1000 takes the rest.
    db->remove_before(100);
    db->remove_before(50);
    db->remove_before(1000);
    db->load_servers(record_load("servers"));
    ASSERT_TRUE(run_until(io, [&] { return folded().size() >= 4; }));
    EXPECT_EQ(folded(),
              (std::vector<std::string>{"inserted old,older,new", "removed older", "removed old,new", "servers "}));
}

TEST_F(MessagesDb, AFailingTaskIsReportedAndTheWorkerGoesOn)
{
    db->insert(notification("a"));
    ASSERT_TRUE(run_until(io, [&] { return has_events(1); }));
    side_connection_t side(path);
    ASSERT_EQ(side.exec("DROP TABLE messages;"), SQLITE_OK);
    db_t::strings_t a;
    a.Add("a");
    // The write rolls back and reports; the load answers its callback first,
    // then the delegate.
    db->remove(a);
    db->load_servers(record_load("servers"));
    ASSERT_TRUE(run_until(io, [&] { return has_events(4); }));
    ASSERT_EQ(side.exec("CREATE TABLE messages (uuid TEXT PRIMARY KEY, server TEXT, subject TEXT, body TEXT, "
                        "type INTEGER, timestamp INTEGER, station_id TEXT, station_name TEXT, station_ip TEXT, "
                        "is_read INTEGER);"),
              SQLITE_OK);
    db->insert(notification("b", 1, "back"));
    db->load_servers(record_load("servers"));
    ASSERT_TRUE(run_until(io, [&] { return has_events(6); }));
    const auto& e = delegate.events;
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0], "inserted a");
    EXPECT_EQ(e[1].rfind("error Cannot execute statement: no such table: messages", 0), 0u) << e[1];
    EXPECT_EQ(e[2], "servers failed 125");
    EXPECT_EQ(e[3], "error Cannot execute select statement: no such table: messages");
    EXPECT_EQ(e[4], "inserted b");
    EXPECT_EQ(e[5], "servers back");
}

TEST_F(MessagesDb, DestructionDropsQueuedWorkAndAnswersDroppedLoads)
{
    side_connection_t side(path);
    ASSERT_EQ(side.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
    db_t::strings_t a;
    a.Add("a");
    db->remove(a);
    db->load_servers(record_load("servers"));
    db->insert(notification("lost"));
    // The worker sits in the open or the remove until the lock goes;
    // destruction leaves it there, and it posts nothing once let go.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        side.exec("COMMIT;");
    });
    db.reset();
    release.join();
    ASSERT_TRUE(run_until(io, [&] { return has_events(1); }));
    io.restart();
    io.poll();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"servers failed 69"}));
}

// The outcome of the open reaches `opened` on the io thread. Loads asked
// before it answer EC_INVALID_STATE after a failed one, and the worker, idle
// then, is joined.
TEST(MessagesDbOpen, WhatCannotBeOpenedFailsTheOpenWithoutWaiting)
{
    temp_dir_t dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "dir.db").c_str(), 0700), 0);
    side_connection_t(dir / "real.db").exec("CREATE TABLE t (x);");
    ASSERT_EQ(::symlink((dir / "real.db").c_str(), (dir / "link.db").c_str()), 0);
    // SQLite reads a journal it finds beside a database before the database.
    side_connection_t(dir / "journal.db").exec("CREATE TABLE t (x);");
    ASSERT_EQ(::mkfifo((dir / "journal.db-journal").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path, text;
    } cases[] = {
        {"missing directory", dir / "missing/srv_messages.db",
         "Cannot open database connection: unable to open database file"},
        {"directory", dir / "dir.db", "Cannot open database connection: unable to open database file"},
        {"FIFO", dir / "fifo.db", "Cannot open database connection: not a regular file"},
        {"link to a database", dir / "link.db", "Cannot open database connection: not a regular file"},
        {"FIFO as the journal", dir / "journal.db", "Cannot prepare statement: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        recording_delegate_t delegate;
        std::optional<std::exception_ptr> opened;
        auto building = std::async(std::launch::async, [&] {
            return std::make_unique<db_t>(io, delegate, c.path, [&](const std::exception_ptr& e) { opened = e; });
        });
        ASSERT_FALSE(held_by_fifo(building, {dir / "fifo.db", dir / "journal.db-journal"}));
        auto db = building.get();
        std::vector<std::string> answers;
        db->load_servers([&](const std::exception_ptr& e, db_t::strings_t) { answers.push_back(std::to_string(error_code_of(e))); });
        db->insert(notification("a"));
        ASSERT_TRUE(run_until(io, [&] { return opened && !answers.empty(); }));
        try {
            std::rethrow_exception(*opened);
        } catch (const qe::sqlite::sqlite_error_t& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        } catch (...) {
            ADD_FAILURE() << "not a database error: " << exception_ptr_text(*opened);
        }
        EXPECT_EQ(answers, std::vector<std::string>{"69"});
        db.reset();
        EXPECT_TRUE(delegate.events.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(MessagesDbOpen, AWorkerHeldInTheKernelHoldsUpNoDestruction)
{
    kernel_hold_t held(&db_t::set_before_open_for_tests);
    temp_dir_t dir;
    boost::asio::io_context io;
    recording_delegate_t delegate;
    bool opened = false;
    auto db = std::make_unique<db_t>(io, delegate, dir / "srv_messages.db", [&](const std::exception_ptr&) { opened = true; });
    std::vector<std::string> answers;
    db->load_servers([&](const std::exception_ptr& e, db_t::strings_t) { answers.push_back(std::to_string(error_code_of(e))); });
    db->insert(notification("a"));
    EXPECT_TRUE(held.returns_while_held([&] { db.reset(); }));
    // Answered although its task never ran; the worker, let go, posts nothing.
    held.release();
    EXPECT_TRUE(held.workers_ended());
    ASSERT_TRUE(run_until(io, [&] { return !answers.empty(); }));
    io.restart();
    io.poll();
    EXPECT_EQ(answers, std::vector<std::string>{"69"});
    EXPECT_FALSE(opened);
    EXPECT_TRUE(delegate.events.empty());
}

}  // namespace
