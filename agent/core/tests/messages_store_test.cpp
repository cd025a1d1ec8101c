#include "agent/core/messages_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "messages_fixture.hpp"
#include "runtime/time/timestamp.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using store_t = qe_server_messages_store_t;

std::uint64_t unix_now()
{
    return static_cast<std::uint64_t>((runtime::timestamp_t::now().value - runtime::time::unix_epoch_ticks) /
                                      runtime::time::ticks_per_second);
}

class MessagesStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.show_notifications_changed.connect([this](bool open) { events.push_back(open ? "open" : "closed"); });
        store.notifications_added.connect([this](const auto& n) { events.push_back("added " + joined(n)); });
        store.notifications_removed.connect([this](const auto& u) { events.push_back("removed " + joined(u)); });
        store.database_error.connect([this](const std::exception_ptr&) { events.push_back("database error"); });
        store.admin_messages_changed.connect([this] { events.push_back("admin"); });
    }

    void add(const std::vector<qe::Notification>& notifications)
    {
        const auto before = events.size();
        for (const auto& n : notifications)
            store.add_notification(n);
        ASSERT_TRUE(run_until(io, [&] { return events.size() > before; }));
    }
    std::string servers()
    {
        std::string out = "none";
        store.load_servers([&](const std::exception_ptr& e, store_t::strings_t r) {
            out = e ? "failed " + std::to_string(error_code_of(e)) : joined(r);
        });
        run_until(io, [&] { return out != "none"; });
        return out;
    }
    std::string rows(const std::string& file)
    {
        return shell_output("sqlite3 '" + (dir / file) + "' 'SELECT uuid FROM messages ORDER BY uuid;'");
    }

    temp_dir_t dir;
    boost::asio::io_context io;
    std::string var_lib_dir = dir.path();
    std::uint64_t autoremove = 0;
    bool show = true;
    store_t store{io, {[this] { return var_lib_dir; }, [this] { return autoremove; }, [this] { return show; }}};
    std::vector<std::string> events;
    agent_log_capture_t log;
    std::shared_ptr<recording_sink_t>& sink = log.sink;
};

TEST_F(MessagesStore, OpensTheNewestNumberedFile)
{
    struct case_t {
        std::vector<std::string> files;
        std::vector<std::string> directories;
        std::string opened;
    };
    const std::vector<case_t> cases = {
        {{}, {}, "srv_messages.db"},
        {{"other.db", "srv_messages.db.old", "srv_messages_.db", "srv_messages_x.db"}, {}, "srv_messages.db"},
        {{"srv_messages_3.db", "srv_messages_12.db", "srv_messages_007.db", "srv_messages_5.db.old"},
         {},
         "srv_messages_12.db"},
        // Only regular files count.
        {{"srv_messages_2.db"}, {"srv_messages_40.db"}, "srv_messages_2.db"},
    };
    for (const auto& c : cases) {
        temp_dir_t here;
        for (const auto& f : c.files)
            put_file(here / f, "");
        for (const auto& d : c.directories)
            fs::create_directory(here / d);
        store_t s(io, {[&] { return here.path(); }, [] { return std::uint64_t{0}; }, [] { return true; }});
        s.configure();
        EXPECT_TRUE(s.is_open());
        EXPECT_EQ(s.database_path(), here / c.opened);
    }
}

TEST_F(MessagesStore, DirectoryAndNumberFailuresReachTheCaller)
{
    // Created one level deep when missing.
    var_lib_dir = dir / "db";
    store.configure();
    EXPECT_EQ(store.database_path(), dir / "db/srv_messages.db");
    EXPECT_TRUE(fs::exists(dir / "db/srv_messages.db"));

    const auto fails = [&](const std::string& directory) {
        store_t s(io, {[&] { return directory; }, [] { return std::uint64_t{0}; }, [] { return true; }});
        try {
            s.configure();
        } catch (zv::ErrorCode code) {
            EXPECT_FALSE(s.is_open());
            return static_cast<int>(code);
        } catch (const std::out_of_range&) {
            EXPECT_FALSE(s.is_open());
            return -1;
        }
        return 0;
    };
    put_file(dir / "file", "");
    EXPECT_EQ(fails(dir / "file"), zv::EC_BAD_CONFIG);
    EXPECT_EQ(fails(dir / "a/b"), zv::EC_BAD_CONFIG);
    EXPECT_EQ(fails(""), zv::EC_BAD_CONFIG);
    fs::create_directory(dir / "big");
    put_file(dir / "big/srv_messages_2147483648.db", "");
    EXPECT_EQ(fails(dir / "big"), -1);
    EXPECT_EQ(sink->lines.size() >= 1, true);
    EXPECT_NE(std::find_if(sink->lines.begin(), sink->lines.end(),
                           [&](const std::string& l) {
                               return l.rfind("Error: Cannot create database directory " + dir / "a/b" + ": ", 0) == 0;
                           }),
              sink->lines.end());
}

TEST_F(MessagesStore, ADamagedFileIsReplacedByTheNextNumber)
{
    store.configure();
    add({notification("a")});
    for (const char* next : {"srv_messages_1.db", "srv_messages_2.db"}) {
        // Overwrite the open file with what no SQLite file looks like.
        std::ofstream(store.database_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
        EXPECT_EQ(servers(), "failed 125");
        ASSERT_TRUE(run_until(io, [&] { return store.database_path() == dir / next; }));
        EXPECT_TRUE(store.is_open());
    }
    EXPECT_EQ(events,
              (std::vector<std::string>{"open", "added a", "database error", "open", "database error", "open"}));
    EXPECT_EQ(std::count_if(sink->lines.begin(), sink->lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Error: Server messages store: database error: ", 0) == 0;
                            }),
              2);
    // The next start takes the newest file.
    store_t again(io, {[this] { return var_lib_dir; }, [] { return std::uint64_t{0}; }, [] { return true; }});
    again.configure();
    EXPECT_EQ(again.database_path(), dir / "srv_messages_2.db");
}

TEST_F(MessagesStore, RefusedRequestsKeepTheFile)
{
    store.configure();
    // A duplicate uuid in a batch keeps the other rows and the file.
    add({notification("a"), notification("a"), notification("b")});
    EXPECT_EQ(rows("srv_messages.db"), "a\nb\n");
    // A statement the file refuses (its table gone) is no damaged file.
    side_connection_t side(store.database_path());
    ASSERT_EQ(side.exec("DROP TABLE messages;"), SQLITE_OK);
    EXPECT_EQ(servers(), "failed 125");
    io.restart();
    io.poll();
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "added a,a,b"}));
    EXPECT_TRUE(store.replaces_file(std::make_exception_ptr(qe::sqlite::sqlite_error_t("x", SQLITE_CORRUPT))));
    EXPECT_FALSE(store.replaces_file(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST_F(MessagesStore, PurgeRemovesMessagesOlderThanTheSetting)
{
    network::timers::manual_time time;
    autoremove = 999;
    store.configure();
    const std::uint64_t purge_at = unix_now() + 120;
    add({notification("day-old", purge_at - 86400), notification("older", purge_at - 86401),
         notification("new", purge_at)});
    // 999 ms never purges, and the timer still comes round a minute later.
    time.advance(std::chrono::seconds(60));
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    autoremove = 86400000;
    time.advance(std::chrono::seconds(60));
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "added day-old,older,new", "removed older"}));
    EXPECT_EQ(rows("srv_messages.db"), "day-old\nnew\n");
    const auto cutoff =
        runtime::time::unix_epoch_ticks + static_cast<std::int64_t>(purge_at - 86400) * runtime::time::ticks_per_second;
    EXPECT_EQ(std::count(sink->lines.begin(), sink->lines.end(),
                         "Debug: Server messages store: removing messages generated before: " +
                             runtime::localtime_t(runtime::timestamp_t(cutoff)).to_text(false)),
              1);
}

TEST_F(MessagesStore, AdministratorMessagesKeepTheNewestFive)
{
    for (int i = 1; i <= 7; ++i) {
        zv::Message m;
        m.set_acquisition_time(i);
        m.set_message("message " + std::to_string(i));
        store.add_admin_message(m);
    }
    std::vector<std::uint64_t> kept;
    for (const auto& m : store.admin_messages())
        kept.push_back(m.acquisition_time());
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(events, std::vector<std::string>(7, "admin"));
}

TEST_F(MessagesStore, WhileClosedLoadsAnswerLaterAndChangesAreDropped)
{
    show = false;
    store.configure();
    std::vector<std::string> answers;
    store.load_servers([&](const std::exception_ptr& e, store_t::strings_t r) {
        answers.push_back(std::to_string(error_code_of(e)) + " " + joined(r));
    });
    EXPECT_TRUE(answers.empty());
    store.add_notification(notification("dropped"));
    store.remove_all();
    io.restart();
    io.poll();
    EXPECT_EQ(answers, (std::vector<std::string>{"69 "}));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(fs::exists(dir / "srv_messages.db"));
}

TEST_F(MessagesStore, SwitchingOffAndOnKeepsTheDirectoryAndFile)
{
    store.configure();
    store.configure();
    show = false;
    store.configure();
    store.configure();
    // Neither a newer file nor a new directory is looked at while the
    // directory stays the same.
    put_file(dir / "srv_messages_9.db", "");
    show = true;
    store.configure();
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    temp_dir_t other;
    var_lib_dir = other.path();
    store.configure();
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    show = false;
    store.configure();
    show = true;
    store.configure();
    EXPECT_EQ(store.database_path(), other / "srv_messages.db");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "closed", "open", "closed", "open"}));
}

}  // namespace
