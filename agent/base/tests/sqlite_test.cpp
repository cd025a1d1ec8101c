#include "agent/base/sqlite/sqlite.hpp"

#include "agent/base/sqlite/file_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace {

using namespace qe::sqlite;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.open(path);
        run("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, s TEXT);");
    }

    void run(const std::string& sql)
    {
        update_statement_t statement(db);
        statement.prepare(sql);
        statement_use_t use(statement);
        statement.execute();
    }

    // Column 0 of every remaining row, as text.
    std::vector<std::string> rows(select_statement_t& select)
    {
        std::vector<std::string> out;
        while (!select.next())
            out.push_back(select.column_text(0));
        return out;
    }

    temp_dir_t dir;
    std::string path = dir.path() + "/test.db";
    file_scope_t scope{path};
    connection_t db;
};

TEST_F(SqliteTest, FailuresCarryTheirPrefixSqliteTextAndCode)
{
    run("INSERT INTO t VALUES ('a', 1, 'x');");
    struct case_t {
        const char* name;
        std::function<void()> action;
        std::string text;
        int code;
    };
    const case_t cases[] = {
        {"open in a missing directory",
         [&] {
             const file_scope_t missing(dir.path() + "/missing/x.db");
             connection_t other;
             other.open(dir.path() + "/missing/x.db");
         },
         "Cannot open database connection: unable to open database file", SQLITE_CANTOPEN},
        {"rejected SQL",
         [&] {
             select_statement_t s(db);
             s.prepare("SELEC 1;");
         },
         "Cannot prepare statement: near \"SELEC\": syntax error", SQLITE_ERROR},
        {"parameter index out of range",
         [&] {
             update_statement_t s(db);
             s.prepare("DELETE FROM t WHERE k = ?;");
             statement_use_t use(s);
             s.bind_text(2, "a");
         },
         "Cannot bind parameters to query: column index out of range", SQLITE_RANGE},
        {"duplicate key", [&] { run("INSERT INTO t VALUES ('a', 2, 'y');"); },
         "Cannot execute statement: UNIQUE constraint failed: t.k", SQLITE_CONSTRAINT},
        {"update yielding a row", [&] { run("SELECT 1;"); }, "Cannot execute statement: another row available",
         SQLITE_ROW},
        {"select failing at its step",
         [&] {
             select_statement_t s(db);
             s.prepare("SELECT abs(-9223372036854775807 - 1);");
             statement_use_t use(s);
             s.next();
         },
         "Cannot execute select statement: integer overflow", SQLITE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            ADD_FAILURE() << "no exception";
        } catch (const sqlite_error_t& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST_F(SqliteTest, TextStopsAtNulAndNullColumnsReadEmpty)
{
    update_statement_t insert(db);
    insert.prepare("INSERT INTO t (k, n, s) VALUES (?, ?, ?);");
    {
        statement_use_t use(insert);
        insert.bind_text(1, std::string("ab\0cd", 5));
        insert.bind_int64(2, -5);
        insert.bind_text(3, "");
        insert.execute();
    }
    {
        statement_use_t use(insert);
        insert.bind_text(1, "nulls");
        insert.execute();
    }

    select_statement_t select(db);
    select.prepare("SELECT k, n, s FROM t ORDER BY k;");
    statement_use_t use(select);
    ASSERT_FALSE(select.next());
    EXPECT_EQ(select.column_text(0), "ab");
    EXPECT_EQ(select.column_int64(1), -5);
    EXPECT_EQ(select.column_text(2), "");
    ASSERT_FALSE(select.next());
    EXPECT_EQ(select.column_text(0), "nulls");
    EXPECT_EQ(select.column_int64(1), 0);
    EXPECT_EQ(select.column_text(2), "");
    EXPECT_TRUE(select.next());
}

TEST_F(SqliteTest, EachUseStartsCleanEvenAfterAnException)
{
    run("INSERT INTO t VALUES ('a', 1, NULL), ('b', 2, NULL), ('c', 3, NULL);");
    select_statement_t select(db);
    select.prepare("SELECT k FROM t WHERE n >= ? OR ? IS NULL ORDER BY k;");

    const auto use_with = [&](const std::function<void()>& bind) {
        statement_use_t use(select);
        EXPECT_EQ(select.use_count(), 1u);
        bind();
        return rows(select);
    };
    EXPECT_EQ(use_with([&] {
                  select.bind_int64(1, 2);
                  select.bind_int64(2, 0);
              }),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(use_with([&] {
                  select.bind_int64(1, 3);
                  select.bind_int64(2, 0);
              }),
              std::vector<std::string>{"c"});
    // Nothing bound: both parameters are NULL.
    EXPECT_EQ(use_with([] {}), (std::vector<std::string>{"a", "b", "c"}));

    // A use left by an exception with a bound value and half its rows read.
    try {
        statement_use_t use(select);
        select.bind_int64(1, 3);
        select.bind_int64(2, 0);
        ASSERT_FALSE(select.next());
        throw std::runtime_error("leaves the use");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(select.use_count(), 0u);
    EXPECT_EQ(use_with([] {}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SqliteTest, ALockedDatabaseIsWaitedFor)
{
    connection_t holder;
    holder.open(path);
    update_statement_t lock(holder);
    lock.prepare("BEGIN EXCLUSIVE;");
    {
        statement_use_t use(lock);
        lock.execute();
    }
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        update_statement_t commit(holder);
        commit.prepare("COMMIT;");
        statement_use_t use(commit);
        commit.execute();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(run("INSERT INTO t VALUES ('late', 1, NULL);"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    release.join();
}

}  // namespace
