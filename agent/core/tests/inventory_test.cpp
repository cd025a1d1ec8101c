// The service owner: what building it does, the configuration pass and its
// fallback, enterprise sections, SIGHUP, SIGTERM and the stop sequence.

#include "agent/cache/manager.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/manager.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/client_acceptor.hpp"
#include "agent/core/discovery.hpp"
#include "agent/core/logon_watcher.hpp"
#include "agent/core/messages_store.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/owner_stat.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/stat_manager.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "child_process.hpp"
#include "owner_fixture.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/text/hex.hpp"
#include "temp_dir.hpp"
#include "test_network.hpp"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utmpx.h>

namespace {

const std::vector<std::string> pass_steps = {
    "logger",       "configd tie",       "client acceptor", "cache manager", "cert manager",     "mesh manager",
    "enterprise config", "server connection", "msg queue",  "conf manager",  "discovery",        "stat manager",
    "sysinfo collector", "updater",      "lumbra",          "scheduler",     "server messages store"};

const std::vector<std::string> stop_steps = {"stop logon watcher", "stop scheduler", "stop scanner", "stop msg queue",
                                             "stop updater", "shutdown server connection", "close configd tie"};

bool handler_installed(int signal)
{
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// What the process's descriptors refer to: "socket:[...]", a path, or an
// anonymous object of the io_context ("anon_inode:[eventpoll]", "pipe:[...]").
std::vector<std::string> descriptor_targets()
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec)
            out.push_back(target.string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool directory_empty(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    int entries = 0;
    while (auto* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++entries;
    ::closedir(dir);
    return entries == 0;
}

network::proto::cfg::config_t section_with(const std::string& server)
{
    network::proto::cfg::config_t section;
    section.parse(runtime::lstr_t("Server " + server), 1);
    return section;
}

// An enterprise section in the plain key-value form.
network::proto::cfg::config_t section_of(const std::string& text)
{
    network::proto::cfg::config_t section;
    section.parse(runtime::lstr_t(text), 0);
    return section;
}

// The text of each USERLOGON the connector queues (others ask for the
// enterprise sections on a connection).
void record_logons(qe_server_connection_t& connector, std::vector<std::string>& texts,
                   const std::function<void()>& each = {})
{
    connector.command_sink = [&texts, each](const network::proto::a2s::sh_async_cmd& command) {
        std::string text;
        command->build_cmd().copy_to(text);
        if (text.rfind("USERLOGON ", 0) != 0)
            return;
        texts.push_back(text);
        if (each)
            each();
    };
}

}  // namespace

// Building the owner installs both signal handlers and touches nothing outside
// the process; the first frame comes only from main's request. In a child, so
// that the working directory and the signal dispositions start fresh.
TEST(owner, building_installs_handlers_and_opens_nothing)
{
    temp_dir_t dir;
    const int status = run_forked([&] {
        if (::chdir(dir.path().c_str()) != 0 || handler_installed(SIGHUP) || handler_installed(SIGTERM))
            return 10;
        owner_harness_t h;
        const auto before = descriptor_targets();
        h.start();
        if (!handler_installed(SIGHUP) || !handler_installed(SIGTERM))
            return 11;
        // New descriptors are the io_context's own, never a socket or a file.
        for (const auto& target : descriptor_targets())
            if (!std::binary_search(before.begin(), before.end(), target) && target.rfind("anon_inode:", 0) != 0 &&
                target.rfind("pipe:", 0) != 0) {
                std::fprintf(stderr, "opened: %s\n", target.c_str());
                return 16;
            }
        h.run_for(std::chrono::milliseconds(200));
        if (!h.raw.empty() || !h.steps.empty())
            return 12;
        if (!directory_empty(dir.path()))
            return 13;
        h.owner->get_configd_tie().send_get_config_request();
        h.run_until([&] { return h.raw.size() >= 6; });
        h.run_for(std::chrono::milliseconds(50));
        if (h.raw != std::string("\x02\x00\x00\x00\x08\x01", 6))
            return 14;
        if (!directory_empty(dir.path()))
            return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(owner, passes_run_every_step_in_order_first_then_later)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.steps.size() == pass_steps.size(); }));
    h.send(config_response(2));
    ASSERT_TRUE(h.run_until([&] { return h.steps.size() == 2 * pass_steps.size(); }));
    auto twice = pass_steps;
    twice.insert(twice.end(), pass_steps.begin(), pass_steps.end());
    EXPECT_EQ(h.step_names(), twice);
    for (size_t i = 0; i < h.steps.size(); ++i)
        EXPECT_EQ(h.steps[i].first, i < pass_steps.size()) << h.steps[i].name;
    EXPECT_TRUE(h.owner->configured());
    EXPECT_EQ(h.owner->get_configd_tie().config_revision(), 2u);
    EXPECT_FALSE(h.owner->get_config().is_default());
    EXPECT_EQ(h.lines_with("Starting reconfiguration").size(), 2u);
}

// The statistics manager hears the daemon's components, and the system-report
// collector keeps its reports directory, private, under `cache_dir`.
TEST(owner, statistics_and_system_reports_are_served)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    struct stat st {};
    ASSERT_EQ(::stat((test_state_dir() + "/sysinfo_reports").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto message = tagged(in_t::APPINFO_NOTIFICATION);
    auto& info = *message.add_appinfo();
    info.set_app(zv::APP_QESKAN);
    info.set_pid(4242);
    h.send(message);
    const auto& running = h.owner->get_stat_manager().components().running();
    ASSERT_TRUE(h.run_until([&] { return !running.empty(); }));
    EXPECT_EQ(running.front().pid, 4242);

    // The scanning client's signals, connected through the links, queue one
    // VIRUS each: a threat's virus and a scan error.
    boost::signals2::signal<void(const qe_threat_t&)> threats;
    boost::signals2::signal<void(const lm::ScanInfo&)> scan_infos;
    boost::signals2::signal<void(bool)> use_mesh;
    auto& links = h.owner->get_stat_owner();
    links.connect_lumbra_threats(threats);
    links.connect_lumbra_scan_info(scan_infos);
    links.connect_use_mesh(use_mesh);
    EXPECT_EQ(threats.num_slots() + scan_infos.num_slots() + use_mesh.num_slots(), 3u);
    qe_threat_t threat;
    qe_threat_t::history_entry_t entry;
    entry.origin = zv::APP_QESKAN;
    entry.origin_pid = 4242;
    entry.scanreport.emplace();
    entry.scanreport->set_object("/tmp/eicar");
    auto& virus = *entry.scanreport->add_virus();
    virus.set_type(zv::VirusType(1));
    virus.set_name("EICAR");
    threat.history.push_back(entry);
    threats(threat);
    lm::ScanInfo block;
    block.set_task_id(1);
    block.set_state(lm::SCAN_STATE_RUNNING);
    auto& details = *block.mutable_details();
    details.set_origin(zv::APP_QESKAN);
    details.set_origin_pid(4242);
    details.set_origin_uid(0);
    details.set_enqueue_time(0);
    auto& report = *block.add_report()->mutable_scanreport();
    report.set_object("/no/such/file");
    report.set_error(zv::ScanError(7));
    scan_infos(block);
    std::vector<std::string> keywords;
    for (const auto& command : h.owner->get_msg_queue().commands())
        keywords.push_back(command->keyword());
    EXPECT_EQ(keywords, std::vector<std::string>({"VIRUS", "VIRUS"}));
}

// A refused configuration: the pass stops at the failing step and the
// fallback is applied from the first step, still as a first pass; when the
// fallback fails too, EC_BAD_CONFIG leaves the run (not the link's status 1).
TEST(owner, refused_configuration_falls_back_or_ends_with_bad_config)
{
    struct case_t {
        const char* step;
        int failures;
        std::optional<zv::ErrorCode> status;
    };
    for (const case_t& c : {case_t{"logger", 1, std::nullopt}, case_t{"msg queue", 1, std::nullopt},
                            case_t{"server messages store", 1, std::nullopt}, case_t{"logger", 2, zv::EC_BAD_CONFIG},
                            case_t{"scheduler", 2, zv::EC_BAD_CONFIG}}) {
        SCOPED_TRACE(std::string(c.step) + " x" + std::to_string(c.failures));
        owner_harness_t h;
        h.fail_at = {{c.step, c.failures}};
        h.start();
        auto config = test_config();
        *config.mutable_fallback() = test_config(zv::LOG_LEVEL_INFO);
        h.send(config_response(3, config));
        h.run_until([&] { return h.owner->configured(); });
        EXPECT_EQ(h.exit_status, c.status);
        const auto failed = std::find(pass_steps.begin(), pass_steps.end(), c.step) - pass_steps.begin() + 1;
        std::vector<std::string> want(pass_steps.begin(), pass_steps.begin() + failed);
        if (!c.status)
            want.insert(want.end(), pass_steps.begin(), pass_steps.end());
        else
            want.insert(want.end(), pass_steps.begin(), pass_steps.begin() + failed);
        EXPECT_EQ(h.step_names(), want);
        for (const auto& step : h.steps)
            EXPECT_TRUE(step.first) << step.name;
        EXPECT_EQ(h.lines_with("Cannot apply specified configuration: ").size(), c.status ? 2u : 1u);
        EXPECT_TRUE(h.has_line(std::string("Error: Cannot apply specified configuration: refused by ") + c.step));
        EXPECT_EQ(h.lines_with("Reset to default configuration...").size(), 1u);
        EXPECT_TRUE(h.has_line("Warning: Reset to default configuration..."));
        EXPECT_EQ(h.owner->configured(), !c.status);
        EXPECT_TRUE(h.owner->get_config().is_default());
        EXPECT_EQ(h.owner->get_config().settings().log_level(), zv::LOG_LEVEL_INFO);
        // The first-pass work of the connector runs once at most (the scheduler's: below).
        EXPECT_EQ(h.owner->get_server_connection().first_passes(), failed > 8 || !c.status ? 1u : 0u);
        // No revision is taken from a refused configuration.
        EXPECT_EQ(h.owner->get_configd_tie().config_revision(), c.status ? 0u : 3u);
    }
}

// The scheduler starts once per process: in the first pass, or in the
// fallback's when the first pass failed before it, never in both.
TEST(owner, scheduler_starts_once_though_the_first_pass_is_repeated)
{
    for (const char* step : {"server messages store", "lumbra"}) {
        SCOPED_TRACE(step);
        owner_harness_t h;
        h.fail_at = {{step, 1}};
        h.start();
        auto config = test_config();
        *config.mutable_fallback() = test_config();
        h.send(config_response(1, config));
        ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
        EXPECT_EQ(h.lines_with("Warning: Reset to default configuration...").size(), 1u);
        EXPECT_EQ(h.lines_with("Debug: [Scheduler] Have 0 jobs to run at start").size(), 1u);
        EXPECT_FALSE(h.owner->get_scheduler().stopped());
    }
}

// Services refusing their settings for real: a log file that cannot be
// created, a cache directory that is not absolute.
TEST(owner, services_refusing_their_settings)
{
    owner_harness_t h;
    h.start();
    auto bad_log = test_config();
    bad_log.mutable_actual_log()->set_type(zv::Log::FILE);
    bad_log.mutable_actual_log()->set_path("/proc/self/no-such-dir/agent.log");
    auto config = bad_log;
    *config.mutable_fallback() = test_config();
    h.send(config_response(1, config));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    EXPECT_EQ(h.lines_with("Cannot apply specified configuration: ").size(), 1u);

    auto relative = test_config();
    relative.set_var_lib_dir("var/lib");
    config = relative;
    *config.mutable_fallback() = relative;
    h.send(config_response(2, config));
    h.run_to_exit();
    EXPECT_EQ(h.exit_status, zv::EC_BAD_CONFIG);
    EXPECT_EQ(h.lines_with("Cannot apply specified configuration: ").size(), 3u);
    EXPECT_EQ(h.lines_with("Using cache directory: \"var/lib\"").size(), 2u);
    // The store names the path it refused: the directory or its file in it.
    EXPECT_EQ(h.lines_with("status: Path must be absolute: \"var/lib").size(), 2u)
        << testing::PrintToString(h.lines_with("Cannot apply specified"));
}

// A section from the server is stored in the State and applied by a pass; a
// pass that refuses it puts the stored one back and runs again, and only when
// that fails too does EC_BAD_CONFIG leave.
TEST(owner, enterprise_section_that_fails_restores_the_previous_one)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    auto& enterprise = h.owner->get_enterprise_config();
    h.steps.clear();
    h.owner->reconfigure_network(section_with("a.example"));
    EXPECT_EQ(h.step_names(), pass_steps);
    EXPECT_FALSE(h.steps.front().first);
    EXPECT_EQ(enterprise.get_server(), "a.example");

    h.steps.clear();
    h.fail_at = {{"discovery", 1}};
    h.owner->reconfigure_network(section_with("b.example"));
    EXPECT_EQ(enterprise.get_server(), "a.example");
    EXPECT_TRUE(h.lines_with("Reset to default configuration...").empty());
    EXPECT_EQ(h.lines_with("Starting reconfiguration with new enterprise network configuration").size(), 2u);
    EXPECT_EQ(h.lines_with("Error: Cannot apply enterprise network configuration: ").size(), 1u)
        << testing::PrintToString(h.lines_with("Cannot apply"));
    EXPECT_EQ(h.steps.size(), 11u + pass_steps.size());
    EXPECT_FALSE(h.owner->get_config().is_default());

    // Refused twice: the caller gets EC_BAD_CONFIG and the State keeps no
    // agent section, as before.
    h.fail_at = {{"discovery", 2}};
    EXPECT_THROW(h.owner->reconfigure_agent(section_with("c.example")), zv::ErrorCode);
    EXPECT_EQ(h.lines_with("Cannot apply previous enterprise agent configuration: ").size(), 1u);
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    EXPECT_FALSE(reread.state()->has_enterprise_agent());
    EXPECT_EQ(reread.state()->enterprise_network().server(), "a.example");
}

// A server section that the cache cannot keep at the moment ("store" taken by
// a directory: every write refused) is not lost: the daemon's next
// configuration pass takes it.
TEST(owner, enterprise_section_the_cache_could_not_keep_is_taken_at_the_next_pass)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    auto& enterprise = h.owner->get_enterprise_config();
    h.owner->reconfigure_network(section_with("a.example"));
    ASSERT_EQ(enterprise.get_server(), "a.example");

    const auto store = test_state_dir() + "/store";
    ASSERT_EQ(::rename(store.c_str(), (store + ".kept").c_str()), 0);
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    h.owner->get_conf_manager().on_enterprise_config(145, section_with("b.example"));
    ASSERT_EQ(::rmdir(store.c_str()), 0);
    ASSERT_EQ(::rename((store + ".kept").c_str(), store.c_str()), 0);
    EXPECT_EQ(enterprise.get_server(), "a.example");
    EXPECT_EQ(h.lines_with("Error: Cannot apply enterprise network configuration: ").size(), 1u);

    h.send(config_response(2));
    ASSERT_TRUE(h.run_until([&] { return enterprise.get_server() == "b.example"; }));
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    EXPECT_EQ(reread.state()->enterprise_network().server(), "b.example");
}

namespace {

// A first pass with mesh_server set.
void configure_mesh_master(owner_harness_t& h)
{
    h.start();
    auto master = test_config();
    master.set_mesh_server(true);
    h.send(config_response(1, master));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
}

}  // namespace

// The mesh mode is settled by the first pass only, from the agent's own
// settings: a later pass without mesh_server changes nothing.
TEST(owner, the_first_pass_settles_the_mesh_mode)
{
    owner_harness_t h;
    ASSERT_NO_FATAL_FAILURE(configure_mesh_master(h));
    h.send(config_response(2));
    ASSERT_TRUE(h.run_until([&] { return h.owner->get_configd_tie().config_revision() == 2; }));
    EXPECT_EQ(h.owner->get_mesh_manager().get_mode(), qe::conf::MESH_MASTER);
    EXPECT_EQ(h.owner->get_mesh_manager().component_number(), 155u);
    // On a fresh state the mode is written as a complete record.
    EXPECT_TRUE(h.lines_with("Unable to write").empty()) << testing::PrintToString(h.lines_with("Unable to write"));
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    ASSERT_TRUE(reread.state()->has_connection_settings());
    EXPECT_TRUE(reread.state()->connection_settings().IsInitialized());
    EXPECT_EQ(reread.state()->connection_settings().version(), 1u);
    EXPECT_EQ(reread.state()->connection_settings().mesh_mode(), qe::cache::MESH_MASTER);
}

// A mesh master stays one across a connect order: the order's settings keep
// the stored mode, which the next start without mesh_server takes up.
TEST(owner, a_connect_order_keeps_the_mesh_mode)
{
    {
        owner_harness_t h;
        ASSERT_NO_FATAL_FAILURE(configure_mesh_master(h));
        auto connect = tagged(in_t::CONNECT_TO_QE_REQUEST);
        connect.mutable_qe_data()->set_server("127.0.0.1:1");
        connect.mutable_qe_data()->set_certificate("not a certificate");
        h.send(connect);
        ASSERT_TRUE(h.run_until([&] { return !h.received_with(out_t::CONNECT_TO_QE_RESPONSE).empty(); }));
        EXPECT_FALSE(h.received_with(out_t::CONNECT_TO_QE_RESPONSE).front().has_error());
    }
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    const auto& stored = reread.state()->connection_settings();
    EXPECT_EQ(stored.server(), "127.0.0.1:1");
    EXPECT_EQ(stored.mesh_mode(), qe::cache::MESH_MASTER);

    owner_harness_t next(true);
    next.start();
    next.send(config_response(1));
    ASSERT_TRUE(next.run_until([&] { return next.owner->configured(); }));
    EXPECT_EQ(next.owner->get_mesh_manager().get_mode(), qe::conf::MESH_MASTER);
}

// The deprecated "data-bank" file is removed by every pass, never read.
TEST(owner, every_pass_removes_the_deprecated_data_bank)
{
    owner_harness_t h;
    h.start();
    const std::string bank = test_state_dir() + "/data-bank";
    for (std::uint32_t revision : {1u, 2u}) {
        SCOPED_TRACE(revision);
        std::ofstream(bank) << "not a cache file";
        h.send(config_response(revision));
        ASSERT_TRUE(h.run_until([&] { return h.owner->get_configd_tie().config_revision() == revision; }));
        EXPECT_FALSE(std::filesystem::exists(bank));
    }
    EXPECT_TRUE(h.lines_with("Digest mismatch").empty());
}

TEST(owner, sigterm_stops_in_order_once_and_ends_with_107)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    h.steps.clear();
    ::raise(SIGTERM);
    ::raise(SIGTERM);
    ASSERT_TRUE(h.run_to_exit());
    EXPECT_EQ(*h.exit_status, zv::EC_APP_TERMINATED);
    EXPECT_EQ(h.step_names(), stop_steps);
    EXPECT_EQ(h.lines_with("Termination signal received, exiting...").size(), 1u);
    EXPECT_TRUE(h.has_line("Notice: Termination signal received, exiting..."));
    EXPECT_TRUE(h.owner->get_scheduler().stopped());
    // The scheduler saved its (empty) jobs into the State.
    EXPECT_TRUE(h.owner->get_cache_manager().store().state()->has_scheduler());
    EXPECT_FALSE(h.owner->get_configd_tie().is_open());
    char byte;
    EXPECT_EQ(::read(h.daemon_fd, &byte, 1), 0);  // the daemon sees the link close
    // A later SIGTERM finds no wait armed: nothing runs again.
    h.exit_status.reset();
    ::raise(SIGTERM);
    h.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(h.exit_status);
    EXPECT_EQ(h.step_names(), stop_steps);
}

TEST(owner, sighup_orders_the_configuration_and_only_a_new_revision_reconfigures)
{
    owner_harness_t h;
    h.start();
    h.send(config_response(4));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    h.steps.clear();
    for (std::uint32_t revision : {4u, 5u}) {
        SCOPED_TRACE(revision);
        const auto requests = h.received_with(out_t::GET_CONFIG_REQUEST).size();
        ::raise(SIGHUP);
        ASSERT_TRUE(h.run_until([&] { return h.received_with(out_t::GET_CONFIG_REQUEST).size() == requests + 1; }));
        h.send(config_response(revision));
        ASSERT_TRUE(h.run_until([&] { return h.owner->get_configd_tie().config_revision() == revision; }));
        h.run_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(h.lines_with("SIGHUP received, config will be ordered from ConfigD").size(), 2u);
    EXPECT_EQ(h.step_names(), pass_steps);
    EXPECT_FALSE(h.steps.front().first);
    EXPECT_EQ(h.owner->get_configd_tie().config_revision(), 5u);
}

// The local client server listens on the configured path from the pass; the
// server-messages store opens in the cache directory while the enterprise
// agent section shows the server's messages, and closes when it stops.
TEST(owner, client_server_and_messages_store_follow_the_passes)
{
    owner_harness_t h;
    h.start();
    auto config = test_config();
    const std::string socket = test_state_dir() + "/client.sock";
    config.set_client_socket_path(socket);
    h.send(config_response(1, config));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    auto& acceptor = h.owner->get_client_acceptor();
    EXPECT_TRUE(acceptor.is_listening());
    EXPECT_EQ(acceptor.socket_path(), socket);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto& store = h.owner->get_server_messages_store();
    EXPECT_FALSE(store.is_open());
    h.owner->reconfigure_agent(section_of("showSrvMessages 1"));
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.database_path(), test_state_dir() + "/srv_messages.db");
    h.owner->reconfigure_agent(section_of("showSrvMessages 0"));
    EXPECT_FALSE(store.is_open());
    EXPECT_TRUE(acceptor.is_listening());
}

// The logon watcher polls while the connector is connected and reports each
// login through it as USERLOGON; the stop's first step reports it gone.
TEST(owner, logon_watcher_follows_the_connector_and_reports_through_it)
{
    temp_dir_t scratch;
    put_file(scratch / "utmp.txt",
             "[7] [00100] [ts/1] [alice   ] [pts/1       ] [remote.example      ] [0.0.0.0        ] "
             "[2026-12-27T10:00:00,000000+00:00]\n");
    ASSERT_EQ(run("utmpdump -r < '" + scratch / "utmp.txt" + "' > '" + scratch / "utmp" + "' 2>/dev/null"), 0);
    const std::string database = scratch / "utmp";
    ASSERT_EQ(::utmpxname(database.c_str()), 0);
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    auto& connector = h.owner->get_server_connection();
    auto& watcher = h.owner->get_logon_watcher();
    std::vector<std::string> sent;
    record_logons(connector, sent);
    EXPECT_FALSE(watcher.running());
    connector.signal_connected();
    EXPECT_TRUE(watcher.running());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("USERLOGON 1 ", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find("alice"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(" 100 "), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("remote.example"), std::string::npos) << sent[0];
    connector.signal_disconnected();
    EXPECT_FALSE(watcher.running());

    h.steps.clear();
    std::vector<std::string> steps_at_report;
    record_logons(connector, sent, [&] { steps_at_report = h.step_names(); });
    ::raise(SIGTERM);
    ASSERT_TRUE(h.run_to_exit());
    ::utmpxname(_PATH_UTMPX);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].rfind("USERLOGON 0 ", 0), 0u) << sent[1];
    EXPECT_EQ(steps_at_report, std::vector<std::string>{"stop logon watcher"});
}

// In a private network: the discovery reply runs on the enterprise
// configuration's Discovery while the agent's own switch is on, and carries
// the connector's newbie identifier.
CHILD_TEST(owner, discovery_reply_follows_the_passes_child)
{
    ASSERT_TRUE(enter_test_network({.peer_accepts = false}));
    owner_harness_t h;
    h.start();
    auto on = test_config();
    on.set_discovery(true);
    h.send(config_response(1, on));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    auto& discovery = h.owner->get_discovery();
    EXPECT_EQ(discovery.responder(), nullptr);
    h.owner->reconfigure_network(section_of("Discovery udp/231.0.0.1:2193"));
    EXPECT_NE(discovery.responder(), nullptr) << testing::PrintToString(h.lines_with("discovery"));
    EXPECT_EQ(discovery.responder_spec(), "udp/231.0.0.1:2193");
    const std::string id = h.owner->get_server_connection().get_newbie_id();
    EXPECT_EQ(id.size(), 36u);
    const auto reply = discovery.make_reply();
    EXPECT_EQ(runtime::to_hex(reply->data(), reply->size()), "0001" + runtime::to_hex(id.data(), id.size()));

    auto off = test_config();
    off.set_discovery(false);
    h.send(config_response(2, off));
    ASSERT_TRUE(h.run_until([&] { return h.owner->get_configd_tie().config_revision() == 2; }));
    EXPECT_EQ(discovery.responder(), nullptr);
}

TEST(owner, discovery_reply_follows_the_passes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private network needs root";
    const auto result = run_child("owner.discovery_reply_follows_the_passes_child", {});
    EXPECT_EQ(result.status, 0) << result.errors;
}
