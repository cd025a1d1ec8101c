// The logon watcher over login databases made by utmpdump, on the test clock.

#include "agent/core/logon_watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"
#include "runtime/time/clocks.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

struct report_t {
    std::string user;
    std::int32_t pid;
    std::int64_t time;
    std::uint32_t kind;
    std::string host;
    bool in;
    friend bool operator==(const report_t&, const report_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const report_t& r)
{
    return out << r.user << "/" << r.pid << "/" << r.time << "/" << r.kind << "/" << r.host << (r.in ? " in" : " out");
}

struct owner_t : logon_watcher_owner_link_t {
    boost::asio::io_context io;
    std::vector<report_t> reports;
    boost::asio::io_context& get_io_context() override { return io; }
    void send_user_logon(const std::string& user, std::int32_t pid, runtime::timestamp_t time, std::uint32_t kind,
                         const std::string& host, bool logged_in) override
    {
        reports.push_back({user, pid, time.value, kind, host, logged_in});
    }
};

// The ticks since 0001-01-01 of a UTC time, from date(1).
std::int64_t ticks_of(const std::string& when)
{
    const std::string out = shell_output("date -u -d '" + when + "' +%s");
    return std::stoll(out) * 100'000'000 + 6'213'559'680'000'000'000;
}

class logon_watcher_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_install(sink);
        write_database({});
        ASSERT_EQ(::utmpxname(database.c_str()), 0);
    }
    void TearDown() override
    {
        ::utmpxname(_PATH_UTMPX);
        cf_log_install(std::make_shared<recording_sink_t>());
    }

    // One utmpdump text line per entry: type, pid, user, host.
    struct entry_t {
        int type;
        int pid;
        const char* user;
        const char* host;
        const char* line = "pts/1";
        const char* when = "2026-12-27T10:00:00";
    };
    void write_database(const std::vector<entry_t>& entries)
    {
        // The layout utmpdump itself prints; it reads nothing looser.
        std::string text;
        for (const auto& e : entries) {
            char row[600];
            std::snprintf(row, sizeof row, "[%d] [%05d] [ts/1] [%-8s] [%-12s] [%-20s] [0.0.0.0        ] [%s,000000+00:00]\n",
                          e.type, e.pid, e.user, e.line, e.host, e.when);
            text += row;
        }
        put_file(scratch / "utmp.txt", text);
        ASSERT_EQ(run("utmpdump -r < '" + scratch / "utmp.txt" + "' > '" + database + "' 2>/dev/null"), 0);
    }

    temp_dir_t scratch;
    std::string database = scratch / "utmp";
    owner_t owner;
    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
};

TEST_F(logon_watcher_fixture, LoginsOfTheDatabaseAreReportedOnceEachWay)
{
    // glibc's types by name: BOOT_TIME, LOGIN_PROCESS, DEAD_PROCESS never report.
    write_database({
        {USER_PROCESS, 100, "alice", ""},
        {USER_PROCESS, 200, "bob", "remote.example", "pts/2", "2026-12-27T11:30:05"},
        {BOOT_TIME, 0, "reboot", "6.1.0", "~"},
        {LOGIN_PROCESS, 300, "LOGIN", "", "tty1"},
        {DEAD_PROCESS, 400, "carol", "gone.example", "pts/3"},
    });
    qe_logon_watcher_t watcher(owner, std::chrono::seconds(5));
    watcher.on_connected();
    const std::int64_t t1 = ticks_of("2026-12-27 10:00:00"), t2 = ticks_of("2026-12-27 11:30:05");
    EXPECT_EQ(owner.reports, (std::vector<report_t>{{"alice", 100, t1, 0, "", true},
                                                   {"bob", 200, t2, 2, "remote.example", true}}));

    owner.reports.clear();
    watcher.poll();
    EXPECT_TRUE(owner.reports.empty());

    // alice logs out; bob logs out and in again (new pid) between two polls.
    write_database({{USER_PROCESS, 201, "bob", "remote.example", "pts/2", "2026-12-27T11:30:05"}});
    watcher.poll();
    EXPECT_EQ(owner.reports, (std::vector<report_t>{{"bob", 201, t2, 2, "remote.example", true},
                                                   {"alice", 100, t1, 0, "", false},
                                                   {"bob", 200, t2, 2, "remote.example", false}}));

    // At stop every stored login goes, connected or not.
    owner.reports.clear();
    watcher.on_disconnected();
    watcher.stop();
    EXPECT_EQ(owner.reports, (std::vector<report_t>{{"bob", 201, t2, 2, "remote.example", false}}));
    EXPECT_TRUE(watcher.logins().empty());
    EXPECT_TRUE(sink->lines.empty());
}

TEST_F(logon_watcher_fixture, HostsAreCutAtTheirLimit)
{
    const std::string long_host(200, 'h');
    write_database({{USER_PROCESS, 7, "dave", long_host.c_str()}});
    qe_logon_watcher_t watcher(owner, std::chrono::seconds(5));
    watcher.on_connected();
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].host, std::string(128, 'h'));
}

TEST_F(logon_watcher_fixture, ThePollRunsEveryPeriodOnlyWhileConnected)
{
    network::timers::manual_time time;
    qe_logon_watcher_t watcher(owner, std::chrono::seconds(5));
    write_database({{USER_PROCESS, 100, "alice", ""}});
    const auto run_for = [&](std::chrono::milliseconds step) {
        time.advance(step);
        network::timers::run_until(owner.io, [] { return false; }, std::chrono::milliseconds(30));
    };

    // Not connected: the timer ticks, the database is not read.
    run_for(std::chrono::seconds(5));
    EXPECT_TRUE(owner.reports.empty());

    watcher.on_connected();
    ASSERT_EQ(owner.reports.size(), 1u);
    write_database({});
    run_for(std::chrono::milliseconds(4900));  // 9.9 s since start
    EXPECT_EQ(owner.reports.size(), 1u);
    run_for(std::chrono::milliseconds(100));  // the poll at 10 s
    ASSERT_EQ(owner.reports.size(), 2u);
    EXPECT_FALSE(owner.reports[1].in);

    // After a disconnection nothing is read until the next connection, which
    // reports only what changed since the last poll.
    watcher.on_disconnected();
    write_database({{USER_PROCESS, 300, "erin", ""}});
    run_for(std::chrono::seconds(11));
    EXPECT_EQ(owner.reports.size(), 2u);
    watcher.on_connected();
    ASSERT_EQ(owner.reports.size(), 3u);
    EXPECT_EQ(owner.reports[2].user, "erin");

    // Stop reports erin gone and ends the polling: the io_context runs dry.
    watcher.stop();
    ASSERT_EQ(owner.reports.size(), 4u);
    EXPECT_FALSE(owner.reports[3].in);
    owner.io.restart();
    owner.io.run();
    EXPECT_EQ(owner.reports.size(), 4u);
}

}  // namespace
