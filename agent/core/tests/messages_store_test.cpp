#include "agent/core/messages_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/log/agent_log.hpp"
#include "fifo_hold.hpp"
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
        // Inserts close together may land in one batch or in several: the
        // announcements of consecutive batches are one event here.
        store.notifications_added.connect([this](const auto& n) {
            added += n.size();
            if (!events.empty() && events.back().rfind("added ", 0) == 0)
                events.back() += "," + joined(n);
            else
                events.push_back("added " + joined(n));
        });
        store.notifications_removed.connect([this](const auto& u) { events.push_back("removed " + joined(u)); });
        store.database_error.connect([this](const std::exception_ptr&) { events.push_back("database error"); });
        store.admin_messages_changed.connect([this] { events.push_back("admin"); });
    }

    // Adds and waits until `written` of them are announced (all by default).
    void add(const std::vector<qe::Notification>& notifications, std::size_t written = std::size_t(-1))
    {
        const auto wanted = added + std::min(written, notifications.size());
        for (const auto& n : notifications)
            store.add_notification(n);
        ASSERT_TRUE(run_until(io, [&] { return added >= wanted; }));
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
    std::size_t added = 0;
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
        EXPECT_TRUE(configure_and_open(s, io));
        EXPECT_TRUE(s.is_open());
        EXPECT_EQ(s.database_path(), here / c.opened);
    }
}

TEST_F(MessagesStore, DirectoryAndNumberFailuresReachTheCaller)
{
    // Created one level deep when missing.
    var_lib_dir = dir / "db";
    ASSERT_TRUE(configure_and_open(store, io));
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
    ASSERT_TRUE(configure_and_open(store, io));
    add({notification("a")});
    for (const char* next : {"srv_messages_1.db", "srv_messages_2.db"}) {
        // Overwrite the open file with what no SQLite file looks like.
        std::ofstream(store.database_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
        const auto opens = std::count(events.begin(), events.end(), "open");
        EXPECT_EQ(servers(), "failed 125");
        // The next file is open before it is damaged in turn.
        ASSERT_TRUE(run_until(io, [&] { return std::count(events.begin(), events.end(), "open") > opens; }));
        EXPECT_EQ(store.database_path(), dir / next);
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
    EXPECT_TRUE(configure_and_open(again, io));
    EXPECT_EQ(again.database_path(), dir / "srv_messages_2.db");
}

TEST_F(MessagesStore, ANewestFileThatCannotBeOpenedAtStartIsSetAside)
{
    put_file(dir / "srv_messages_3.db", std::string(8192, 'x'));
    ASSERT_TRUE(configure_and_open(store, io));
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.database_path(), dir / "srv_messages_4.db");
    EXPECT_EQ(log.lines_with("Error: Server messages store: database error: ").size(), 1u);
    // The damaged file stays as it was; the next start takes the fresh one.
    EXPECT_EQ(fs::file_size(dir / "srv_messages_3.db"), 8192u);
    add({notification("a")});
    store_t again(io, {[this] { return var_lib_dir; }, [] { return std::uint64_t{0}; }, [] { return true; }});
    EXPECT_TRUE(configure_and_open(again, io));
    EXPECT_EQ(again.database_path(), dir / "srv_messages_4.db");
}

TEST_F(MessagesStore, AFifoBesideTheNewestFileHoldsNothingAndTheFileIsSetAside)
{
    side_connection_t(dir / "srv_messages_3.db").exec("CREATE TABLE t (x);");
    ASSERT_EQ(::mkfifo((dir / "srv_messages_3.db-journal").c_str(), 0600), 0);
    std::optional<bool> shown;
    boost::signals2::scoped_connection c = store.show_notifications_changed.connect([&](bool open) { shown = open; });
    auto configuring = std::async(std::launch::async, [&] { store.configure(); });
    ASSERT_FALSE(held_by_fifo(configuring, {dir / "srv_messages_3.db-journal"}));
    configuring.get();
    ASSERT_TRUE(run_until(io, [&] { return shown.has_value(); }));
    EXPECT_TRUE(*shown);
    EXPECT_EQ(store.database_path(), dir / "srv_messages_4.db");
    EXPECT_EQ(log.lines_with("Error: Server messages store: database error: Cannot prepare statement: unable to open "
                             "database file")
                  .size(),
              1u);
}

// Takes every free descriptor below a low limit for the life of the object.
class descriptors_exhausted_t {
public:
    descriptors_exhausted_t()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken_.push_back(fd);
    }
    ~descriptors_exhausted_t()
    {
        for (const int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    descriptors_exhausted_t(const descriptors_exhausted_t&) = delete;
    descriptors_exhausted_t& operator=(const descriptors_exhausted_t&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(MessagesStore, ALackOfDescriptorsIsNoDamage)
{
    // Everything runs once before the descriptors go: the sanitizers need one
    // for their first check of each virtual call.
    put_file(dir / "srv_messages_2.db", "");
    ASSERT_TRUE(configure_and_open(store, io));
    EXPECT_EQ(store.database_path(), dir / "srv_messages_2.db");
    add({notification("a")});
    {
        // The insert's journal cannot be opened: the request fails, the file stays.
        descriptors_exhausted_t exhausted;
        store.add_notification(notification("lost"));
        ASSERT_TRUE(run_until(io, [&] { return !log.lines_with("Error: Server messages store: database: ").empty(); }));
    }
    add({notification("b")});
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.database_path(), dir / "srv_messages_2.db");
    EXPECT_EQ(rows("srv_messages_2.db"), "a\nb\n");
    EXPECT_FALSE(fs::exists(dir / "srv_messages_3.db"));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "added a,b"}));
    EXPECT_TRUE(log.lines_with("database error").empty());

    // Neither the number nor the file can be looked at at start: nothing is
    // set aside, and the next pass opens the newest file.
    temp_dir_t other;
    put_file(other / "srv_messages_5.db", "");
    store_t later(io, {[&] { return other.path(); }, [] { return std::uint64_t{0}; }, [] { return true; }});
    {
        descriptors_exhausted_t exhausted;
        EXPECT_ANY_THROW(later.configure());
    }
    EXPECT_FALSE(later.is_open());
    EXPECT_TRUE(configure_and_open(later, io));
    EXPECT_EQ(later.database_path(), other / "srv_messages_5.db");
    EXPECT_FALSE(fs::exists(other / "srv_messages_6.db"));
}

TEST_F(MessagesStore, AnOpenThatLacksDescriptorsClosesTheStoreAndKeepsTheFile)
{
    ASSERT_TRUE(configure_and_open(store, io));
    add({notification("a")});
    show = false;
    store.configure();
    show = true;
    {
        // The same directory again: nothing is looked at before the open.
        descriptors_exhausted_t exhausted;
        EXPECT_FALSE(configure_and_open(store, io));
    }
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(log.lines_with("Error: Server messages store: cannot open the database: ").size(), 1u);
    EXPECT_TRUE(configure_and_open(store, io));
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    EXPECT_EQ(servers(), "srv");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "added a", "closed", "closed", "open"}));
}

TEST_F(MessagesStore, RefusedRequestsKeepTheFile)
{
    store.configure();
    // A duplicate uuid keeps the other rows and the file, and only what was
    // written is announced: a stored uuid keeps its row.
    add({notification("a"), notification("a"), notification("b")}, 2);
    auto changed = notification("a");
    changed.set_subject("not the stored one");
    add({changed, notification("c")}, 1);
    EXPECT_EQ(rows("srv_messages.db"), "a\nb\nc\n");
    EXPECT_EQ(
        shell_output("sqlite3 '" + store.database_path() + "' \"SELECT subject FROM messages WHERE uuid = 'a';\""),
        "subject of a\n");
    // A statement the file refuses (its table gone) is no damaged file.
    side_connection_t side(store.database_path());
    ASSERT_EQ(side.exec("DROP TABLE messages;"), SQLITE_OK);
    EXPECT_EQ(servers(), "failed 125");
    io.restart();
    io.poll();
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "added a,b,c"}));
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
    ASSERT_TRUE(configure_and_open(store, io));
    store.configure();
    show = false;
    store.configure();
    store.configure();
    // Neither a newer file nor a new directory is looked at while the
    // directory stays the same.
    put_file(dir / "srv_messages_9.db", "");
    show = true;
    ASSERT_TRUE(configure_and_open(store, io));
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    temp_dir_t other;
    var_lib_dir = other.path();
    store.configure();
    EXPECT_EQ(store.database_path(), dir / "srv_messages.db");
    show = false;
    store.configure();
    show = true;
    ASSERT_TRUE(configure_and_open(store, io));
    EXPECT_EQ(store.database_path(), other / "srv_messages.db");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "closed", "open", "closed", "open"}));
}

}  // namespace
