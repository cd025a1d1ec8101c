// The system-report collector over the test support-report script
// (testing/sysinfo/support-report.sh), whose behaviour the environment picks.

#include "agent/scan/sysinfo_collector.hpp"

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "kernel_hold.hpp"
#include "scan_fixture.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

#include "network/timers/manual_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string script = std::string(TEST_SOURCE_ROOT) + "/testing/sysinfo/support-report.sh";

struct recording_server_t : qe::scan::sysinfo::server_link_t {
    void send_sysinfo_start(const std::string& name) override { reports.push_back("START " + name); }
    void send_sysinfo_stop(const std::string& name) override { reports.push_back("STOP " + name); }
    void send_sysinfo_ok(const std::string& name, const std::string& sha256) override
    {
        reports.push_back("OK " + name + " " + sha256);
    }
    void send_sysinfo_fail(const std::string& name, const std::string& text) override
    {
        reports.push_back("FAIL " + name + " " + text);
    }
    void send_sysinfo_progress(const std::string& name, int percent) override
    {
        reports.push_back("PROGRESS " + name + " " + std::to_string(percent));
    }
    void connect_sysinfo_start_requested(std::function<void()> handler) override { start = std::move(handler); }
    void connect_sysinfo_stop_requested(std::function<void()> handler) override { stop = std::move(handler); }

    std::vector<std::string> reports;
    std::function<void()> start, stop;
};

struct fake_owner_t : qe::scan::sysinfo::owner_link_t {
    boost::asio::io_context& get_io_context() override { return io; }
    qe::scan::sysinfo::server_link_t& get_server_connection() override { return server; }
    std::string cache_dir() override { return cache; }

    boost::asio::io_context io;
    recording_server_t server;
    std::string cache;
};

// The variables of the test script, set for one test and removed after it.
struct script_env_t {
    explicit script_env_t(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values))
    {
        for (const auto& [name, value] : values_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~script_env_t()
    {
        for (const auto& [name, value] : values_)
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::string>> values_;
};

struct collector_fixture_t {
    explicit collector_fixture_t(const std::string& script_path = script)
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
        owner.cache = files.path() + "/cache";
        collector = std::make_unique<qe::scan::sysinfo::collector_t>(owner, script_path);
        collector->connect_signals();
    }
    ~collector_fixture_t() { collector.reset(); }

    // Runs until the run has ended (its last report is in) or the limit.
    bool run_to_end(std::chrono::milliseconds limit = 20s)
    {
        return network::timers::run_until(
            owner.io, [&] { return !collector->running() && !owner.server.reports.empty(); }, limit);
    }
    std::vector<std::string> lines_with(const std::string& part) const { return ::lines_with(*sink, part); }
    std::string archive_name() const
    {
        const auto& first = owner.server.reports.front();
        return first.substr(first.find(' ') + 1);
    }
    std::string reports_dir() const { return owner.cache + "/sysinfo_reports"; }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    network::timers::manual_time clock;
    temp_dir_t files;
    fake_owner_t owner;
    std::unique_ptr<qe::scan::sysinfo::collector_t> collector;
};

bool wait_for_file(const std::string& path)
{
    for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(25ms);
    return std::filesystem::exists(path);
}

// Gone, or only a zombie waiting for its reaper.
bool process_gone(pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z") != std::string::npos)
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

TEST(sysinfo_collector, requests_are_ignored_until_the_reports_directory_is_ready)
{
    collector_fixture_t f;
    f.owner.server.start();
    f.owner.server.stop();
    EXPECT_FALSE(f.collector->running());
    EXPECT_TRUE(f.owner.server.reports.empty());

    f.collector->reconfigure();
    ASSERT_TRUE(f.collector->enabled());
    struct stat st {};
    ASSERT_EQ(::stat(f.reports_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Idle: a stop says nothing.
    f.owner.server.stop();
    EXPECT_TRUE(f.owner.server.reports.empty());
}

TEST(sysinfo_collector, reports_directory_states)
{
    collector_fixture_t f;
    // A file in its place: disabled.
    std::filesystem::create_directories(f.owner.cache);
    std::ofstream(f.reports_dir()) << "x";
    f.collector->reconfigure();
    EXPECT_FALSE(f.collector->enabled());
    EXPECT_EQ(f.lines_with("is not a directory"),
              std::vector<std::string>({"Error: \"" + f.reports_dir() + "\" is not a directory"}));
    EXPECT_EQ(f.lines_with("Sysinfo collector is disabled").size(), 1u);
    f.owner.server.start();
    EXPECT_TRUE(f.owner.server.reports.empty());

    // A directory open to others: used, with a warning.
    std::filesystem::remove(f.reports_dir());
    ::mkdir(f.reports_dir().c_str(), 0755);
    ::chmod(f.reports_dir().c_str(), 0755);
    f.collector->reconfigure();
    EXPECT_TRUE(f.collector->enabled());
    EXPECT_EQ(f.lines_with("accessible to other users").size(), 1u);

    // Cannot be made: disabled again.
    std::ofstream(f.files.path() + "/blocker") << "file";
    f.owner.cache = f.files.path() + "/blocker/cache";
    f.collector->reconfigure();
    EXPECT_FALSE(f.collector->enabled());
    EXPECT_EQ(f.lines_with("Cannot create reports directory: \"" + f.owner.cache + "/sysinfo_reports\": ").size(),
              1u);
}

TEST(sysinfo_collector, ends_of_a_run)
{
    struct case_t {
        const char* name;
        std::string mode, progress;
        std::vector<std::string> middle;  // reports between START and the last one
        bool ok;
    } cases[] = {
        {"silent script", "ok", "", {"PROGRESS 100"}, true},
        {"non-zero exit with an archive", "status", "", {"PROGRESS 100"}, true},
        {"100 forwarded", "ok", "100\\n", {"PROGRESS 100"}, true},
        {"progress then end", "ok", "30\\n", {"PROGRESS 30", "PROGRESS 100"}, true},
        {"no archive", "none", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector_fixture_t f;
        script_env_t env({{"FAKE_SYSINFO_MODE", c.mode}, {"FAKE_SYSINFO_PROGRESS", c.progress}});
        f.collector->reconfigure();
        f.owner.server.start();
        ASSERT_TRUE(f.collector->running());
        // A second request during the run is ignored.
        f.owner.server.start();
        ASSERT_TRUE(f.run_to_end());
        const auto& reports = f.owner.server.reports;
        ASSERT_GE(reports.size(), 2u);
        const std::string name = f.archive_name();
        EXPECT_EQ(name.size(), 13u + 4u);
        EXPECT_EQ(name.substr(13), ".tgz");
        std::vector<std::string> middle;
        for (size_t i = 1; i + 1 < reports.size(); ++i)
            middle.push_back(reports[i]);
        std::vector<std::string> expected;
        for (const auto& m : c.middle)
            expected.push_back(m.substr(0, m.find(' ')) + " " + name + m.substr(m.find(' ')));
        EXPECT_EQ(middle, expected);
        const std::string path = f.reports_dir() + "/" + name;
        if (c.ok) {
            std::string digest = shell_output("sha256sum '" + path + "'").substr(0, 64);
            for (auto& ch : digest)
                ch = char(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(reports.back(), "OK " + name + " " + digest);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u);  // made under umask 077
        } else {
            EXPECT_EQ(reports.back().rfind("FAIL " + name + " SHA256: ", 0), 0u) << reports.back();
            EXPECT_NE(reports.back().find("open"), std::string::npos);
            EXPECT_NE(reports.back().find("\"" + path + "\""), std::string::npos);
        }
    }
}

TEST(sysinfo_collector, only_a_regular_archive_is_digested)
{
    struct case_t {
        const char* mode;
        std::string reason;
    } cases[] = {
        {"fifo", "not a regular file"},  // opening it for reading would wait for a writer
        {"link", "open"},                // never followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        collector_fixture_t f;
        script_env_t env({{"FAKE_SYSINFO_MODE", c.mode}, {"FAKE_SYSINFO_PROGRESS", ""}});
        f.collector->reconfigure();
        f.owner.server.start();
        ASSERT_TRUE(f.run_to_end());
        const std::string name = f.archive_name();
        const std::string& last = f.owner.server.reports.back();
        EXPECT_EQ(last.rfind("FAIL " + name + " SHA256: ", 0), 0u) << last;
        EXPECT_NE(last.find(c.reason), std::string::npos) << last;
        EXPECT_NE(last.find("\"" + f.reports_dir() + "/" + name + "\""), std::string::npos) << last;
        // The collector takes the next request.
        script_env_t ok({{"FAKE_SYSINFO_MODE", "ok"}, {"FAKE_SYSINFO_PROGRESS", ""}});
        f.owner.server.reports.clear();
        f.owner.server.start();
        ASSERT_TRUE(f.run_to_end());
        EXPECT_EQ(f.owner.server.reports.back().rfind("OK ", 0), 0u) << f.owner.server.reports.back();
    }
}

TEST(sysinfo_collector, destruction_abandons_a_digest_under_way)
{
    collector_fixture_t f;
    script_env_t env({{"FAKE_SYSINFO_MODE", "sparse"}, {"FAKE_SYSINFO_PROGRESS", ""}});
    f.collector->reconfigure();
    f.owner.server.start();
    ASSERT_TRUE(f.collector->running());
    // The script has ended and its 64 GiB archive is being digested.
    ASSERT_TRUE(network::timers::run_until(f.owner.io, [&] { return f.collector->script_pid() <= 0; }, 20s));
    ASSERT_TRUE(f.collector->running());
    f.collector.reset();
    f.owner.io.poll();
    EXPECT_EQ(f.owner.server.reports.size(), 1u);  // START only
}

// A digest held in the kernel (a read on a hung file system) does not hold
// up destruction; let go after the collector and its io_context are gone, it
// reports nothing and touches neither.
TEST(sysinfo_collector, destruction_leaves_a_digest_held_in_the_kernel)
{
    kernel_hold_t held(&qe::scan::sysinfo::collector_t::set_before_digest_for_tests);
    {
        collector_fixture_t f;
        script_env_t env({{"FAKE_SYSINFO_MODE", "ok"}, {"FAKE_SYSINFO_PROGRESS", ""}});
        f.collector->reconfigure();
        f.owner.server.start();
        ASSERT_TRUE(network::timers::run_until(f.owner.io, [&] { return f.collector->script_pid() <= 0; }, 20s));
        f.owner.io.poll();
        ASSERT_TRUE(f.collector->running());
        EXPECT_TRUE(held.returns_while_held([&] { f.collector.reset(); })) << "destruction waited for the digest";
        f.owner.io.poll();
        EXPECT_EQ(f.owner.server.reports.size(), 1u);  // START only
    }
    held.release();
    EXPECT_TRUE(held.workers_ended());
}

TEST(sysinfo_collector, stop_kills_the_script_group_and_the_next_run_is_its_own)
{
    collector_fixture_t f;
    const std::string pids = f.files.path() + "/pids";
    const std::string record = f.files.path() + "/record";
    {
        script_env_t env({{"FAKE_SYSINFO_MODE", "hang"},
                          {"FAKE_SYSINFO_PIDS", pids},
                          {"FAKE_SYSINFO_RECORD", record},
                          {"COM_ZARVO_MONITOR", "7"},
                          {"COM_ZARVO_ADD_LOG_PIPE", "8"}});
        f.collector->reconfigure();
        f.owner.server.start();
    }
    ASSERT_TRUE(wait_for_file(pids));
    pid_t script_pid = 0, child_pid = 0;
    std::ifstream(pids) >> script_pid >> child_pid;
    ASSERT_GT(child_pid, 0);
    EXPECT_EQ(script_pid, f.collector->script_pid());
    EXPECT_EQ(::getpgid(script_pid), script_pid);
    EXPECT_EQ(::getpgid(child_pid), script_pid);

    // What the script's own child inherited: 0, 1, 2 and the progress pipe.
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child_pid) + "/fd"))
        fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, std::set<std::string>({"0", "1", "2", "3"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child_pid) + "/fd/3").string().rfind("pipe:", 0),
              0u);
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "progress_fd=3\nmonitor=unset\numask=0077\n");

    f.owner.server.stop();
    EXPECT_FALSE(f.collector->running());
    const std::string name = f.archive_name();
    EXPECT_EQ(f.owner.server.reports, std::vector<std::string>({"START " + name, "STOP " + name}));
    EXPECT_EQ(f.lines_with("Notice: Sysinfo collecting stopped by server request").size(), 1u);
    EXPECT_TRUE(process_gone(script_pid));
    EXPECT_TRUE(process_gone(child_pid));

    // The next run is not ended by anything of the stopped one.
    f.owner.server.reports.clear();
    std::this_thread::sleep_for(2ms);
    f.owner.server.start();
    ASSERT_TRUE(f.run_to_end());
    ASSERT_EQ(f.owner.server.reports.size(), 3u);
    EXPECT_NE(f.archive_name(), name);
    EXPECT_EQ(f.owner.server.reports.back().rfind("OK " + f.archive_name() + " ", 0), 0u);
}

TEST(sysinfo_collector, a_missing_script_fails_the_run)
{
    collector_fixture_t f("/nonexistent/support-report.sh");
    f.collector->reconfigure();
    f.owner.server.start();
    EXPECT_FALSE(f.collector->running());
    ASSERT_EQ(f.owner.server.reports.size(), 1u);
    const std::string& fail = f.owner.server.reports.front();
    EXPECT_EQ(fail.rfind("FAIL ", 0), 0u);
    EXPECT_NE(fail.find("No such file or directory"), std::string::npos) << fail;
    const std::string text = fail.substr(fail.find(' ', 5) + 1);
    EXPECT_EQ(f.lines_with("Failed to run sysinfo collector: "),
              std::vector<std::string>({"Error: Failed to run sysinfo collector: " + text}));
    // Idle again: the next request is taken.
    f.owner.server.start();
    EXPECT_EQ(f.owner.server.reports.size(), 2u);
}

TEST(sysinfo_collector, the_archive_is_looked_up_in_the_directory_in_force_at_the_end)
{
    collector_fixture_t f;
    const std::string gate = f.files.path() + "/gate";
    script_env_t env({{"FAKE_SYSINFO_MODE", "gate"}, {"FAKE_SYSINFO_GATE", gate}});
    f.collector->reconfigure();
    f.owner.server.start();
    ASSERT_TRUE(f.collector->running());
    f.owner.cache = f.files.path() + "/other";
    f.collector->reconfigure();
    std::ofstream(gate) << "go";
    ASSERT_TRUE(f.run_to_end());
    const auto& last = f.owner.server.reports.back();
    EXPECT_EQ(last.rfind("FAIL " + f.archive_name() + " SHA256: ", 0), 0u) << last;
    EXPECT_NE(last.find("\"" + f.files.path() + "/other/sysinfo_reports/" + f.archive_name() + "\""),
              std::string::npos)
        << last;
}

}  // namespace
