// The component run store: what the statistics manager hears of components
// and their runs, with the stop timer on the test clock.

#include "agent/scan/component_store.hpp"

#include "agent/base/utils.hpp"
#include "network/timers/manual_time.hpp"
#include "schemas/generic_appinfo.pb.h"
#include "schemas/lotus_appinfo.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include "test_regex.hpp"
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct recording_callback_t : qe::stat::component_store_t::callback_t {
    void on_component_started(zv::Application app, unsigned pid, const std::string& user) override
    {
        events.push_back("CSTART " + std::to_string(int(app)) + ":" + std::to_string(pid) + " " + user);
    }
    void on_run_begin(zv::Application app, unsigned pid, const std::string& run_id, const std::string& user,
                      uint32_t version, uint32_t records) override
    {
        events.push_back("BEGIN " + std::to_string(int(app)) + ":" + std::to_string(pid) + " " + user + " " +
                         std::to_string(version) + " " + std::to_string(records));
        run_ids.push_back(run_id);
    }
    void on_run_end(zv::Application app, unsigned pid, const std::string& run_id, unsigned exit_code) override
    {
        events.push_back("END " + std::to_string(int(app)) + ":" + std::to_string(pid) + " " +
                         std::to_string(exit_code));
        run_ids.push_back(run_id);
    }
    void on_component_stopped(zv::Application app, unsigned pid, unsigned exit_code) override
    {
        events.push_back("CEND " + std::to_string(int(app)) + ":" + std::to_string(pid) + " " +
                         std::to_string(exit_code));
    }
    std::vector<std::string> take()
    {
        auto out = std::move(events);
        events.clear();
        return out;
    }

    std::vector<std::string> events;
    std::vector<std::string> run_ids;
};

zv::AppInfo app_info(int app, int pid)
{
    zv::AppInfo info;
    info.set_app(zv::Application(app));
    info.set_pid(pid);
    return info;
}

zv::AppInfo exited(int app, int pid, uint64_t at, int code)
{
    auto info = app_info(app, pid);
    info.set_exit_time(at);
    info.set_exit_code(zv::ErrorCode(code));
    return info;
}

struct store_fixture_t {
    store_fixture_t() { store.resume(); }
    uint64_t now() const { return uint64_t(::time(nullptr)); }
    // Lets `d` of test time pass and the due timers run.
    void pass(std::chrono::nanoseconds d)
    {
        clock.advance(d);
        network::timers::run_until(io, [] { return false; }, 20ms);
    }

    network::timers::manual_time clock;
    boost::asio::io_context io;
    recording_callback_t callback;
    qe::stat::component_store_t store{&callback, io};
};

TEST(component_store, run_ids_are_version_4_uuids)
{
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = qe::stat::new_run_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(component_store, stops_are_reported_in_batches)
{
    store_fixture_t f;
    f.store.set_engine(700, 1000);
    for (int pid : {1, 2, 3})
        f.store.on_app_info(app_info(1, pid));
    f.callback.take();
    const uint64_t t = 1000000;

    f.store.on_app_info(exited(1, 1, t, 0));
    f.pass(2s);
    f.store.on_app_info(exited(1, 2, t + 2, 5));
    f.pass(1s);
    f.store.on_app_info(exited(1, 3, t + 3, 0));
    f.pass(900ms);
    EXPECT_TRUE(f.callback.events.empty());
    f.pass(100ms);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"END 1:1 0", "CEND 1:1 0", "END 1:2 5", "CEND 1:2 5"}));
    f.pass(3900ms);
    EXPECT_TRUE(f.callback.events.empty());
    f.pass(100ms);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"END 1:3 0", "CEND 1:3 0"}));
    EXPECT_TRUE(f.store.stopped().empty());
}

TEST(component_store, what_changes_nothing)
{
    store_fixture_t f;
    f.store.set_engine(700, 10);
    f.store.on_app_info(exited(1, 5, 100, 0));  // first seen already exited
    f.store.on_app_info(app_info(52, 6));       // Talvid
    f.store.on_app_info(exited(52, 6, 100, 0));
    f.pass(10s);
    EXPECT_TRUE(f.callback.events.empty());
    EXPECT_TRUE(f.store.running().empty());
}

TEST(component_store, components_of_vanished_session_forks_stop)
{
    struct case_t {
        const char* name;
        bool session_exited;
        std::string exit_code;
    } cases[] = {{"session still running", false, "107"}, {"session exited", true, "9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_fixture_t f;
        auto session = app_info(206, 50);
        auto& forks = *session.MutableExtension(zv::session_info);
        for (unsigned fork_pid : {60u, 61u}) {
            auto& fork = *forks.add_fork();
            fork.set_pid(fork_pid);
            fork.set_security_context("ctx" + std::to_string(fork_pid));
            auto& entry = *fork.add_appinfo();
            entry = app_info(3, int(fork_pid) + 100);
            entry.MutableExtension(zv::generic_info)->set_uid(::getuid());
            entry.MutableExtension(zv::generic_info)->set_exe_path("/bin/x");
        }
        f.store.on_app_info(session);
        const std::string user = qe::utils::get_user_name(::getuid());
        EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CSTART 206:50 ", "CSTART 3:160 " + user + ":ctx60",
                                                               "CSTART 3:161 " + user + ":ctx61"}));

        // The second report lists only fork 60.
        session.MutableExtension(zv::session_info)->mutable_fork()->RemoveLast();
        if (c.session_exited) {
            session.set_exit_code(zv::ErrorCode(9));
        }
        f.store.on_app_info(session);
        ASSERT_EQ(f.store.stopped().size(), 1u);
        EXPECT_EQ(f.store.stopped()[0].pid, 161);
        EXPECT_NEAR(double(f.store.stopped()[0].stop_time), double(f.now()), 2.0);
        f.pass(4s);
        EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CEND 3:161 " + c.exit_code}));
        EXPECT_EQ(f.store.running().size(), 2u);
    }
}

TEST(component_store, user_texts_and_lotus_admin_url)
{
    store_fixture_t f;
    auto lotus = app_info(60, 7);
    lotus.MutableExtension(zv::generic_info)->set_uid(::getuid());
    lotus.MutableExtension(zv::generic_info)->set_exe_path("/x");
    lotus.MutableExtension(zv::lotus_info)->set_admin_url("http://admin");
    f.store.set_engine(1, 2);
    f.store.on_app_info(lotus);
    const std::string user = qe::utils::get_user_name(::getuid());
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CSTART 60:7 " + user, "BEGIN 60:7 " + user + " 1 2"}));
    std::string run_id, found_user;
    ASSERT_TRUE(f.store.find_run(zv::Application(60), 7, run_id, found_user));
    EXPECT_EQ(found_user, "http://admin");
    EXPECT_EQ(run_id, f.callback.run_ids.back());
    EXPECT_FALSE(f.store.find_run(zv::Application(60), 8, run_id, found_user));
    f.store.suspend();
    f.store.resume();
    EXPECT_EQ(f.callback.take(),
              std::vector<std::string>({"CSTART 60:7 http://admin", "BEGIN 60:7 http://admin 1 2"}));
}

TEST(component_store, reconnection_and_engine_changes_keep_run_ids)
{
    store_fixture_t f;
    f.store.on_app_info(app_info(1, 10));
    f.store.on_app_info(app_info(2, 20));
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CSTART 1:10 ", "CSTART 2:20 "}));

    f.store.set_engine(700, 5);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"BEGIN 1:10  700 5", "BEGIN 2:20  700 5"}));
    const auto first_ids = f.callback.run_ids;
    ASSERT_EQ(first_ids.size(), 2u);
    EXPECT_NE(first_ids[0], first_ids[1]);

    f.callback.run_ids.clear();
    f.store.set_engine(702, 6);
    EXPECT_EQ(f.callback.take(),
              std::vector<std::string>({"END 1:10 0", "END 2:20 0", "BEGIN 1:10  702 6", "BEGIN 2:20  702 6"}));
    EXPECT_EQ(f.callback.run_ids,
              std::vector<std::string>({first_ids[0], first_ids[1], first_ids[0], first_ids[1]}));

    // A stop waiting at the loss of the connection is reported after it.
    f.store.on_app_info(exited(2, 20, uint64_t(f.now()), 3));
    f.store.suspend();
    f.store.on_app_info(app_info(3, 30));  // seen while disconnected: announced on resume
    f.pass(10s);
    EXPECT_TRUE(f.callback.events.empty());
    f.callback.run_ids.clear();
    f.store.resume();
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CSTART 1:10 ", "BEGIN 1:10  702 6", "CSTART 3:30 ",
                                                           "BEGIN 3:30  702 6"}));
    EXPECT_EQ(f.callback.run_ids.front(), first_ids[0]);
    f.pass(4s);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"END 2:20 3", "CEND 2:20 3"}));

    f.store.engine_lost();
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"END 1:10 0", "END 3:30 0"}));
    f.store.engine_lost();
    EXPECT_TRUE(f.callback.events.empty());
}

TEST(component_store, a_run_the_server_never_heard_of_is_never_ended)
{
    store_fixture_t f;
    f.store.set_engine(700, 5);
    f.store.on_app_info(app_info(1, 10));
    f.callback.take();

    // Started and stopped while disconnected: no CSTART or BEGIN went out,
    // so no END or CEND either.
    f.store.suspend();
    f.store.on_app_info(app_info(2, 20));
    f.store.on_app_info(exited(2, 20, uint64_t(f.now()), 0));
    f.store.on_app_info(exited(1, 10, uint64_t(f.now()), 4));
    f.store.resume();
    f.pass(4s);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"END 1:10 4", "CEND 1:10 4"}));

    // Announced without an engine, stopped once the engine is known: CEND only.
    f.store.engine_lost();
    f.store.on_app_info(app_info(3, 30));
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CSTART 3:30 "}));
    f.store.suspend();
    f.store.set_engine(701, 6);
    f.store.on_app_info(exited(3, 30, uint64_t(f.now()), 0));
    f.store.resume();
    f.pass(4s);
    EXPECT_EQ(f.callback.take(), std::vector<std::string>({"CEND 3:30 0"}));
}

}  // namespace
