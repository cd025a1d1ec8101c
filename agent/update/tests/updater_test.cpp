// The updater between recording stand-ins for the server connector, the
// configuration daemon link and the mesh manager, over real products, a real
// downloader and a real cache store; the saved state is read back by the
// cache module's independent tool (Python's protobuf and cryptography).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "agent/cache/manager.hpp"
#include "agent/cache/tests/cache_fakes.hpp"
#include "agent/update/updater.hpp"
#include "cache_protoc.hpp"
#include "frame/app/cache_keys.hpp"
#include "frame/app/error_category.hpp"
#include "network/timers/manual_time.hpp"
#include "runtime/files/atomic_file.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/time/time_units.hpp"
#include "update_fixture.hpp"

using namespace update_test;
using qe::update::product_state_t;
using qe::update::updater_t;

namespace {

std::string hex(const std::string& bytes) { return runtime::to_hex(bytes.data(), bytes.size()); }

// What the regular files below `dir` hold, as find tells.
uint64_t bytes_below(const std::string& dir)
{
    const std::string sizes = shell_output("find '" + dir + "' -type f -printf '%s\\n'");
    uint64_t total = 0;
    for (size_t at = 0; at < sizes.size();) {
        const size_t end = sizes.find('\n', at);
        total += std::stoull(sizes.substr(at, end - at));
        at = end == std::string::npos ? sizes.size() : end + 1;
    }
    return total;
}

// ZRVCSD_UPDATE_UNPACK_LIMIT for one test.
struct unpack_limit_t {
    explicit unpack_limit_t(const char* gib) { ::setenv("ZRVCSD_UPDATE_UNPACK_LIMIT", gib, 1); }
    ~unpack_limit_t() { ::unsetenv("ZRVCSD_UPDATE_UNPACK_LIMIT"); }
};

// The cache module's tool with the installation's key material.
std::string cache_tool(const std::string& args, int* status = nullptr)
{
    const cache_key_material_t& keys = cache_keys();
    const std::string env = std::string("ZV_PROTOC='") + ZV_PROTOC + "' ZV_SOURCE_ROOT='" + ZV_SOURCE_ROOT +
                            "' ZV_PROTOBUF_INCLUDE='" + ZV_PROTOBUF_INCLUDE +
                            "' CACHE_KEY=" + runtime::to_hex(keys.key_table.data(), 32) +
                            " CACHE_IV=" + runtime::to_hex(keys.iv_table.data(), 12) +
                            " DEPRECATED_KEY=" + hex(deprecated_key_text());
    return shell_output(env + " /usr/bin/python3 " TEST_SOURCE_ROOT "/agent/cache/tests/cache_file_tool.py " + args +
                            " 2>&1",
                        status);
}

network::proto::a2s::file_state_t offered(const std::string& name, const std::string& content, const std::string& dir)
{
    return {name, static_cast<uint32_t>(content.size()), md5_of(content, dir)};
}

// The agent around one updater: its cache and product folders, the
// stand-ins recording what the updater sends.
class bench_t : public qe::update::owner_link_t {
public:
    struct download_t {
        std::string product;
        uint64_t revision;
        int offer;
        std::string mask;
        std::shared_ptr<qe::update::downloader_t> downloader;
        std::function<void(bool)> done;
    };

    explicit bench_t(const std::string& root) : root_(root)
    {
        for (const char* d : {"cache", "vdb", "zvs"})
            ::mkdir((root_ + "/" + d).c_str(), 0755);
        config.set_var_lib_dir(root_ + "/cache");
        cache_owner.config.set_var_lib_dir(root_ + "/cache");
        config.set_cache_dir(root_ + "/cache");
        config.set_virus_base_dir(root_ + "/vdb");
        config.set_zvs_dir(root_ + "/zvs");
        config.set_update_platform("unix");
    }

    // The first configuration pass, then the daemon's permission.
    void start(bool allow = true)
    {
        cache.set_cache_directory();
        updater = updater_t::create(*this);
        updater->connect_signals();
        updater->reconfigure(true);
        // One proposal after each product's verification.
        const size_t verified = updater->products().size();
        run([&] { return states.size() >= verified; });
        io.restart();
        io.poll();
        if (allow) {
            zv::UpdateInfo info;
            info.set_use_global_system(false);
            permission(info);
            settle();
        }
    }
    // Runs posted handlers and product jobs until `done` or a few seconds.
    bool run(const std::function<bool()>& done) { return network::timers::run_until(io, done); }
    // Until the product states were sent once more than now (or than
    // `before`, a count taken earlier).
    void settle() { settle(states.size()); }
    void settle(size_t before)
    {
        run([&] { return states.size() > before && !updater->update_in_progress(); });
        io.restart();
        io.poll();
    }
    const product_state_t& last_state(const std::string& product) const
    {
        for (const auto& s : states.back())
            if (s.id == product)
                return s;
        throw std::runtime_error("no state of " + product);
    }

    // The owner's accessors.
    boost::asio::io_context& get_io_context() override { return io; }
    const zv::QEAgentConfig& get_config() override { return config; }
    qe::cache::manager_t& get_cache_manager() override { return cache; }
    qe::update::server_link_t& get_server_connection() override { return server; }
    qe::update::daemon_link_t& get_configd_tie() override { return daemon; }
    qe::update::mesh_link_t& get_mesh_manager() override { return mesh; }

    // The stand-ins, each link a member object of its own.
    struct server_t final : qe::update::server_link_t {
        explicit server_t(bench_t& bench) : b(bench) {}
        void send_update_download(const std::string& product, uint64_t revision, int offer,
                                  const std::vector<char>& mask, std::shared_ptr<qe::update::downloader_t> downloader,
                                  std::function<void(bool)> done) override
        {
            b.downloads.push_back({product, revision, offer, std::string(mask.begin(), mask.end()), downloader, done});
        }
        void send_product_state(const std::vector<product_state_t>& s, bool anf) override
        {
            EXPECT_TRUE(anf);
            b.states.push_back(s);
        }
        void connect_connected(std::function<void()> slot) override { b.connected = slot; }
        bench_t& b;
    };
    struct daemon_t final : qe::update::daemon_link_t {
        explicit daemon_t(bench_t& bench) : b(bench) {}
        void send_install_updates_request(const zv::InstallRequest& request,
                                          std::function<void(const boost::system::error_code&)> done) override
        {
            b.installs.push_back(request);
            b.install_done = done;
            if (b.answer_at_once)
                done({});
        }
        void connect_update_permission(std::function<void(const zv::UpdateInfo&)> slot) override
        {
            b.permission = slot;
        }
        bench_t& b;
    };
    struct mesh_t final : qe::update::mesh_link_t {
        explicit mesh_t(bench_t& bench) : b(bench) {}
        void on_updates_received() override { ++b.mesh_notices; }
        bench_t& b;
    };

    std::string path(const std::string& below) const { return root_ + "/" + below; }

    std::string root_;
    boost::asio::io_context io;
    zv::QEAgentConfig config;
    fake_cache_owner_t cache_owner;
    qe::cache::manager_t cache{cache_owner};
    std::shared_ptr<updater_t> updater;

    std::vector<std::vector<product_state_t>> states;
    std::vector<download_t> downloads;
    std::vector<zv::InstallRequest> installs;
    std::function<void(const boost::system::error_code&)> install_done;
    std::function<void()> connected;
    std::function<void(const zv::UpdateInfo&)> permission;
    int mesh_notices = 0;
    bool answer_at_once = false;  // the link answers inside the request call
    server_t server{*this};
    daemon_t daemon{*this};
    mesh_t mesh{*this};
};

class updater_test : public logged_test {
public:
    network::timers::manual_time time;
};

TEST_F(updater_test, AnOfferIsDownloadedInstalledAndCommitted)
{
    bench_t b(scratch.path());
    put_file(b.path("vdb/a.vdb"), "old a");
    put_file(b.path("vdb/gone.vdb"), "gone");
    b.start();
    // The verification found files without a committed list.
    EXPECT_EQ(b.last_state("10-zrvbases").first, 100u);

    std::vector<network::proto::a2s::file_state_t> files{offered("a.vdb", "new a", scratch.path()),
                                                         offered("x.zvs", "web", scratch.path()),
                                                         offered("sub/b.vdb.lzma", "", scratch.path())};
    const std::string plain = scratch / "plain";
    put_file(plain, "the b database");
    const std::string packed = lzma9(plain);
    files[2] = offered("sub/b.vdb.lzma", packed, scratch.path());
    b.updater->on_update_offered("10-zrvbases", 77, 5, files);
    ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
    const auto& d = b.downloads[0];
    EXPECT_EQ(std::make_tuple(d.product, d.revision, d.offer, d.mask),
              std::make_tuple(std::string("10-zrvbases"), uint64_t(77), 5, std::string("101")));
    // Offers while this one runs are dropped.
    b.updater->on_update_offered("20-zrvunix", 3, 1, files);
    EXPECT_EQ(lines_with("Debug: Skipping update, previous update is not complete yet").size(), 1u);

    const std::string body = "new a" + packed;
    d.downloader->write(body.data(), 3);
    d.downloader->write(body.data() + 3, body.size() - 3);
    d.done(true);
    // Unpacked on the product's worker, never inside the completion.
    EXPECT_TRUE(b.installs.empty());
    EXPECT_EQ(read_all(b.path("cache/update/b.vdb.lzma")), packed);
    ASSERT_TRUE(b.run([&] { return !b.installs.empty(); }));
    ASSERT_EQ(b.installs.size(), 1u);
    const auto& request = b.installs[0];
    std::vector<std::pair<std::string, std::string>> placed;
    for (const auto& item : request.to_place())
        placed.emplace_back(item.source(), item.destination());
    const std::string cache = b.path("cache/update/");
    EXPECT_EQ(placed, (std::vector<std::pair<std::string, std::string>>{
                          {cache + "a.vdb", b.path("vdb/a.vdb")},
                          {cache + "b.vdb.lzma", b.path("vdb/b.vdb")},
                          {cache + "timestamp", b.path("vdb/timestamp")}}));
    EXPECT_EQ(std::vector<std::string>(request.to_remove().begin(), request.to_remove().end()),
              std::vector<std::string>{b.path("vdb/gone.vdb")});
    EXPECT_EQ(read_all(cache + "b.vdb.lzma"), "the b database");
    const long stamp = std::stol(read_all(cache + "timestamp"));
    EXPECT_LE(std::labs(stamp - static_cast<long>(std::time(nullptr))), 5);
    struct stat st;
    ASSERT_EQ(::stat((cache + "timestamp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    // The daemon installs and answers.
    put_file(b.path("vdb/a.vdb"), "new a");
    put_file(b.path("vdb/b.vdb"), "the b database");
    ::unlink(b.path("vdb/gone.vdb").c_str());
    b.install_done({});
    b.settle();
    const auto& s = b.last_state("10-zrvbases");
    EXPECT_EQ(std::make_tuple(s.first, s.state, s.second), std::make_tuple(uint64_t(77), 'S', uint64_t(77)));
    EXPECT_EQ(b.mesh_notices, 1);
    EXPECT_EQ(lines_with("Notice: Product \"10-zrvbases\" updated successfully").size(), 1u);

    // The saved repository, as the independent tool reads it.
    int status = 0;
    const std::string text = cache_tool("open '" + b.path("cache/store") + "'", &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("repository_state { version: 2 repository { product { name: \"10-zrvbases\" is_failed: "
                        "false revision: 77 need_revision: 77 components { name: \"vdb\" file_states"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("name: \"b.vdb.lzma\""), std::string::npos) << text;
    EXPECT_NE(text.find("product { name: \"20-zrvunix\""), std::string::npos) << text;

}

TEST_F(updater_test, CommittedFilesVerifyAfterARestart)
{
    {
        bench_t b(scratch.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files{offered("sub/a.vdb", "A", scratch.path())};
        b.updater->on_update_offered("10-zrvbases", 8, 1, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
        b.downloads[0].downloader->write("A", 1);
        b.downloads[0].done(true);
        put_file(b.path("vdb/a.vdb"), "A");
        b.install_done({});
        b.settle();
        EXPECT_EQ(b.last_state("10-zrvbases").first, 8u);
    }
    bench_t again(scratch.path());
    again.start();
    EXPECT_EQ(lines_with("Debug: Loaded repository").size(), 1u);
    EXPECT_EQ(again.last_state("10-zrvbases").first, 8u);

    // A file changed behind the agent's back resets the revision.
    put_file(again.path("vdb/a.vdb"), "B");
    bench_t changed(scratch.path());
    changed.start();
    EXPECT_EQ(changed.last_state("10-zrvbases").first, 100u);
}

int fifo_reader = -1;

// How one update ends badly: the step that fails, and the line it logs.
struct failure_t {
    const char* what;
    std::function<void(bench_t&, updater_test&)> fail;
    const char* line;
};

TEST_F(updater_test, FailuresReportTheProductFailed)
{
    const std::vector<failure_t> table{
        {"download command failed", [](bench_t& b, updater_test&) { b.downloads[0].done(false); },
         "Error: Downloading failed: Unexpected error"},
        {"short body",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("ne", 2);
             b.downloads[0].done(true);
         },
         "Error: Downloading failed: Unexpected EOF"},
        {"install refused",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("new", 3);
             b.downloads[0].done(true);
             b.install_done(zv::make_error_code(zv::EC_INVALID_ARGUMENT));
         },
         "Error: Cannot install update: Invalid argument"},
        {"install answer never comes",
         [](bench_t& b, updater_test& t) {
             b.downloads[0].downloader->write("new", 3);
             b.downloads[0].done(true);
             t.time.advance(updater_t::install_answer_timeout() - 100);
             b.io.restart();
             b.io.run_for(std::chrono::milliseconds(20));
             EXPECT_TRUE(b.updater->update_in_progress());
             t.time.advance(200);
             b.run([&] { return !b.updater->update_in_progress(); });
             // A late answer changes nothing.
             b.install_done({});
         },
         "Warning: No answer to the install request of product \"10-zrvbases\" in 10 minutes"},
        {"timestamp cannot be created",
         [](bench_t& b, updater_test&) {
             ::mkdir(b.path("cache/update/timestamp").c_str(), 0755);
             b.downloads[0].downloader->write("new", 3);
             b.downloads[0].done(true);
         },
         "Error: Cannot install update: creat: Is a directory"},
        // With a reader waiting, the old open would have written to it.
        {"timestamp is a FIFO",
         [](bench_t& b, updater_test&) {
             ASSERT_EQ(::mkfifo(b.path("cache/update/timestamp").c_str(), 0600), 0);
             fifo_reader = ::open(b.path("cache/update/timestamp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             b.downloads[0].downloader->write("new", 3);
             b.downloads[0].done(true);
         },
         "Error: Cannot install update: creat: Invalid argument"},
    };
    for (const auto& row : table) {
        sink->clear();
        temp_dir_t area;
        bench_t b(area.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files{offered("a.vdb", "new", area.path())};
        b.updater->on_update_offered("10-zrvbases", 9, 1, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); })) << row.what;
        // A failure on the clock is reported inside the advance that passes it.
        const size_t sent = b.states.size();
        row.fail(b, *this);
        b.settle(sent);
        EXPECT_FALSE(b.updater->update_in_progress()) << row.what;
        EXPECT_EQ(lines_with(row.line).size(), 1u) << row.what;
        EXPECT_EQ(lines_with("Error: Product \"10-zrvbases\" update failed: ").size(), 1u) << row.what;
        const auto& s = b.last_state("10-zrvbases");
        EXPECT_EQ(std::make_tuple(s.state, s.first, s.second), std::make_tuple('F', uint64_t(1), uint64_t(1)))
            << row.what;
        EXPECT_EQ(b.mesh_notices, 0) << row.what;
        EXPECT_EQ(names_in(b.path("cache/update")), std::set<std::string>{}) << row.what;
        if (fifo_reader >= 0)
            ::close(fifo_reader);
        fifo_reader = -1;
        // The next offer is taken.
        b.updater->on_update_offered("10-zrvbases", 10, 2, files);
        EXPECT_TRUE(b.run([&] { return b.downloads.size() == 2; })) << row.what;
    }
}

TEST_F(updater_test, OffersWithoutDownloads)
{
    bench_t b(scratch.path());
    put_file(b.path("zvs/a.zvs"), "A");
    b.start();
    // Files that all match and an empty offer: nothing to install.
    b.updater->on_update_offered("10-zrvbases", 12, 1, *std::make_unique<std::vector<network::proto::a2s::file_state_t>>());
    b.settle();
    EXPECT_TRUE(b.installs.empty());
    EXPECT_EQ(b.last_state("10-zrvbases").first, 12u);

    // Only an up-to-date file: the install request goes without a download.
    std::vector<network::proto::a2s::file_state_t> same{offered("a.zvs", "A", scratch.path())};
    b.updater->on_update_offered("20-zrvunix", 4, 1, same);
    ASSERT_TRUE(b.run([&] { return !b.installs.empty(); }));
    EXPECT_TRUE(b.downloads.empty());
    EXPECT_EQ(b.installs[0].up_to_date_size(), 1);
    EXPECT_EQ(b.installs[0].to_place_size(), 1);  // the timestamp
    b.install_done({});
    b.settle();
    EXPECT_EQ(b.last_state("20-zrvunix").first, 4u);

    // An answer inside the first request call is taken as well.
    temp_dir_t area;
    bench_t at_once(area.path());
    at_once.answer_at_once = true;
    put_file(at_once.path("zvs/a.zvs"), "A");
    at_once.start();
    at_once.updater->on_update_offered("20-zrvunix", 5, 1, same);
    at_once.settle();
    EXPECT_EQ(at_once.last_state("20-zrvunix").first, 5u);
    EXPECT_FALSE(at_once.updater->update_in_progress());

    b.updater->on_update_offered("unknown", 1, 1, same);
    EXPECT_EQ(lines_with("Error: Skipping update for unknown product \"unknown\"").size(), 1u);
}

TEST_F(updater_test, UnusableNamesFailTheUpdateAndNoTimestampWithoutVirusBases)
{
    bench_t b(scratch.path());
    // Without AntispamCore every name belongs to the anti-spam core, even
    // names without a file name.
    b.config.clear_virus_base_dir();
    b.config.set_antispam_core_path(b.path("core.so"));
    put_file(b.path("core.so"), "core");
    b.start();
    std::vector<network::proto::a2s::file_state_t> bad{offered("dir/", "x", scratch.path())};
    b.updater->on_update_offered("20-zrvunix", 6, 1, bad);
    b.settle();
    EXPECT_TRUE(b.downloads.empty());
    EXPECT_EQ(lines_with("Error: Downloading failed: offered file name \"dir/\"").size(), 1u);
    EXPECT_EQ(b.last_state("20-zrvunix").state, 'F');
    EXPECT_EQ(names_in(b.path("cache/update")), std::set<std::string>{});

    std::vector<network::proto::a2s::file_state_t> good{offered("core.so", "new core", scratch.path())};
    b.updater->on_update_offered("20-zrvunix", 7, 1, good);
    ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
    b.downloads[0].downloader->write("new core", 8);
    b.downloads[0].done(true);
    ASSERT_EQ(b.installs.size(), 1u);
    ASSERT_EQ(b.installs[0].to_place_size(), 1);
    EXPECT_EQ(b.installs[0].to_place(0).destination(), b.path("core.so"));
    EXPECT_FALSE(exists(b.path("cache/update/timestamp")));
}

TEST_F(updater_test, OffersWithUnusableNameSetsAreRefusedWhole)
{
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::string line;
    } table[] = {
        {"a 1 MB name", {"a.vdb", std::string(1 << 20, 'n') + ".vdb"},
         "an offered file name is longer than a file system allows (1048580 bytes)"},
        {"a last component past 255 bytes", {"dir/" + std::string(252, 'n') + ".vdb"},
         "an offered file name is longer than a file system allows (260 bytes)"},
        {"one cache name twice", {"x/d.vdb", "a.vdb", "y/d.vdb"},
         "offered files \"x/d.vdb\" and \"y/d.vdb\" have one cache name"},
        // Both would be installed as d.vdb, and the files would never verify.
        {"one destination twice", {"x/d.vdb.lzma", "a.vdb", "y/d.vdb"},
         "offered files \"x/d.vdb.lzma\" and \"y/d.vdb\" have one destination"},
    };
    for (const auto& row : table) {
        sink->clear();
        temp_dir_t area;
        bench_t b(area.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files;
        for (const auto& name : row.names)
            files.push_back(offered(name, "content", area.path()));
        b.updater->on_update_offered("10-zrvbases", 9, 1, files);
        b.io.restart();
        b.io.poll();
        EXPECT_EQ(lines_with("Error: Skipping update for product \"10-zrvbases\": " + row.line).size(), 1u)
            << row.what;
        EXPECT_FALSE(b.updater->update_in_progress()) << row.what;
        EXPECT_TRUE(b.downloads.empty()) << row.what;
        EXPECT_EQ(names_in(b.path("cache/update")), std::set<std::string>{}) << row.what;
        EXPECT_EQ(b.last_state("10-zrvbases").state, 'S') << row.what;
    }
    // A name just within the limits is taken.
    bench_t b(scratch.path());
    b.start();
    std::vector<network::proto::a2s::file_state_t> files{
        offered("dir/" + std::string(251, 'n') + ".vdb", "content", scratch.path()),
        offered("x/d.vdb", "content", scratch.path())};
    b.updater->on_update_offered("10-zrvbases", 9, 1, files);
    EXPECT_TRUE(b.run([&] { return !b.downloads.empty(); }));
}

TEST_F(updater_test, ALateCompletionOfACancelledDownloadIsDropped)
{
    bench_t b(scratch.path());
    b.start();
    std::vector<network::proto::a2s::file_state_t> files{offered("a.vdb", "new", scratch.path())};
    b.updater->on_update_offered("10-zrvbases", 9, 1, files);
    ASSERT_TRUE(b.run([&] { return b.downloads.size() == 1; }));
    // Forbidden and allowed again: the download is cancelled, a new offer taken.
    zv::UpdateInfo info;
    info.set_use_global_system(true);
    b.permission(info);
    info.set_use_global_system(false);
    b.permission(info);
    b.updater->on_update_offered("10-zrvbases", 10, 2, files);
    ASSERT_TRUE(b.run([&] { return b.downloads.size() == 2; }));

    b.downloads[0].done(false);
    EXPECT_EQ(lines_with("Debug: Ignoring the completion of an earlier download").size(), 1u);
    EXPECT_TRUE(b.updater->update_in_progress());
    b.downloads[1].downloader->write("new", 3);
    b.downloads[1].done(true);
    ASSERT_TRUE(b.run([&] { return !b.installs.empty(); }));
    b.install_done({});
    b.settle();
    EXPECT_EQ(lines_with("Error: ").size(), 0u);
    const auto& s = b.last_state("10-zrvbases");
    EXPECT_EQ(std::make_tuple(s.state, s.first), std::make_tuple('S', uint64_t(10)));
}

TEST_F(updater_test, AnUnpackPastTheLimitFailsTheUpdate)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("head -c 3000000 /dev/zero > '" + plain + "'").c_str()), 0);
    const std::string packed = lzma9(plain);
    // The room a failing file had left: the limit less what the folder
    // held, the failing file's own download among it.
    const struct {
        const char* limit;  // GiB
        std::vector<std::string> names;
        const char* failing;  // the file whose unpacking fails, and the bytes the folder had left
        uint64_t past;        // plus the download of the failing file
    } table[] = {
        {"0.0027", {"b.vdb.lzma"}, "b.vdb.lzma", 2899102},  // 2,899,102 bytes
        {"0.0028", {"b.vdb.lzma"}, nullptr, 0},             // 3,006,477 bytes
        // Two files, each below the limit, go past it.
        {"0.0045", {"b.vdb.lzma", "c.vdb.lzma"}, "c.vdb.lzma", 1831838},  // 4,831,838 bytes
        {nullptr, {"b.vdb.lzma", "c.vdb.lzma"}, nullptr, 0},  // the default, and texts that are no positive number
        {"-1", {"b.vdb.lzma"}, nullptr, 0},
        {"2x", {"b.vdb.lzma"}, nullptr, 0},
    };
    for (const auto& row : table) {
        sink->clear();
        if (row.limit)
            ::setenv("ZRVCSD_UPDATE_UNPACK_LIMIT", row.limit, 1);
        else
            ::unsetenv("ZRVCSD_UPDATE_UNPACK_LIMIT");
        temp_dir_t area;
        bench_t b(area.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files;
        std::string body;
        for (const auto& name : row.names) {
            files.push_back(offered(name, packed, area.path()));
            body += packed;
        }
        b.updater->on_update_offered("10-zrvbases", 9, 1, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
        b.downloads[0].downloader->write(body.data(), body.size());
        b.downloads[0].done(true);
        b.run([&] { return !b.installs.empty() || !b.updater->update_in_progress(); });
        const std::string limit = row.limit ? row.limit : "-";
        EXPECT_EQ(b.installs.size(), row.failing ? 0u : 1u) << limit;
        const bool refused = limit == "-1" || limit == "2x";
        EXPECT_EQ(lines_with("Warning: Ignoring ZRVCSD_UPDATE_UNPACK_LIMIT \"" + limit + "\": 1 GiB is used").size(),
                  refused ? 1u : 0u)
            << limit;
        if (!row.failing) {
            for (const auto& name : row.names)
                EXPECT_EQ(read_all(b.path("cache/update/" + name)), read_all(plain)) << limit;
            continue;
        }
        b.settle();
        EXPECT_EQ(lines_with("Error: Cannot unpack \"" + b.path("cache/update/") + row.failing + "\": ").size(), 1u)
            << limit;
        EXPECT_EQ(lines_with("the expansion grows past " + std::to_string(row.past - packed.size()) + " bytes").size(), 1u)
            << limit;
        EXPECT_EQ(lines_with("Error: Product \"10-zrvbases\" update failed: ").size(), 1u) << limit;
        EXPECT_EQ(b.last_state("10-zrvbases").state, 'F') << limit;
        // Neither the downloads nor what was unpacked before the failure stay.
        EXPECT_EQ(names_in(b.path("cache/update")), std::set<std::string>{}) << limit;
    }
    ::unsetenv("ZRVCSD_UPDATE_UNPACK_LIMIT");
}

// The limit bounds what the folder holds: failing offers one after another
// leave no more than one, and what an installed update left counts against
// both the unpacking and the download of the next offer.
TEST_F(updater_test, TheLimitBoundsWhatTheCacheHolds)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("head -c 3000000 /dev/zero > '" + plain + "'").c_str()), 0);
    const std::string packed = lzma9(plain);
    const unpack_limit_t limit_text("0.0045");
    const uint64_t limit = 4831838;
    bench_t b(scratch.path());
    b.start();
    const std::string cache = b.path("cache/update");
    const auto offer = [&](uint64_t revision, const std::vector<std::pair<std::string, std::string>>& named) {
        std::vector<network::proto::a2s::file_state_t> files;
        std::string body;
        for (const auto& [name, content] : named) {
            files.push_back(offered(name, content, scratch.path()));
            body += content;
        }
        const size_t asked = b.downloads.size(), sent = b.states.size();
        b.updater->on_update_offered("10-zrvbases", revision, 1, files);
        b.run([&] { return b.downloads.size() > asked || !b.updater->update_in_progress(); });
        if (b.downloads.size() > asked) {
            b.downloads.back().downloader->write(body.data(), body.size());
            b.downloads.back().done(true);
            b.run([&] { return !b.installs.empty() || !b.updater->update_in_progress(); });
            if (b.updater->update_in_progress()) {
                b.installs.clear();
                b.install_done({});
            }
        }
        b.settle(sent);
        return b.downloads.size() > asked;
    };
    // Each offer's first file unpacks, its second goes past the limit.
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(offer(10 + i, {{"b" + n + ".vdb.lzma", packed}, {"c" + n + ".vdb.lzma", packed}})) << i;
        EXPECT_EQ(b.last_state("10-zrvbases").state, 'F') << i;
        EXPECT_EQ(bytes_below(cache), 0u) << i;
    }
    EXPECT_EQ(lines_with("the expansion grows past ").size(), 5u);

    // An installed update leaves 2,000,000 bytes and its timestamp ...
    const std::string kept(2000000, 'k');
    ASSERT_TRUE(offer(20, {{"k.vdb", kept}}));
    ASSERT_EQ(b.last_state("10-zrvbases").state, 'S');
    const uint64_t held = bytes_below(cache);
    ASSERT_GT(held, kept.size());
    // ... so 3,000,000 more no longer fit when unpacked ...
    EXPECT_TRUE(offer(21, {{"b.vdb.lzma", packed}}));
    EXPECT_EQ(b.last_state("10-zrvbases").state, 'F');
    EXPECT_EQ(lines_with("the expansion grows past " + std::to_string(limit - held - packed.size()) + " bytes").size(), 1u);
    // ... nor 2,900,000 downloaded: refused before the download is asked for.
    EXPECT_FALSE(offer(22, {{"big.vdb", std::string(2900000, 'p')}}));
    EXPECT_EQ(lines_with("Error: Downloading failed: the update cache would hold " + std::to_string(held + 2900000) +
                         " bytes, past its limit of " + std::to_string(limit))
                  .size(),
              1u);
    EXPECT_EQ(b.last_state("10-zrvbases").state, 'F');
    EXPECT_EQ(names_in(cache), (std::set<std::string>{"k.vdb", "timestamp"}));
    EXPECT_EQ(bytes_below(cache), held);
    // The next installed update, without that file, no longer keeps it.
    ASSERT_TRUE(offer(23, {{"m.vdb", "m"}}));
    EXPECT_EQ(b.last_state("10-zrvbases").state, 'S');
    EXPECT_EQ(names_in(cache), (std::set<std::string>{"m.vdb", "timestamp"}));
}

// Holds the unpacking on a product's worker after its first block until the
// worker is interrupted (the io thread's atomic writes pass).
std::thread::id io_thread;
std::atomic<bool> unpack_held{false};
void hold_until_interrupted(size_t)
{
    if (std::this_thread::get_id() == io_thread || unpack_held.exchange(true))
        return;
    // The bound only ends a run that failed.
    for (int i = 0; i < 30000 && !boost::this_thread::interruption_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(updater_test, AnAbandonedUnpackLeavesNothing)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("head -c 3000000 /dev/zero > '" + plain + "'").c_str()), 0);
    const std::string packed = lzma9(plain);
    const struct {
        const char* what;
        std::function<void(bench_t&)> abandon;
    } table[] = {
        {"permission withdrawn",
         [](bench_t& b) {
             zv::UpdateInfo forbid;
             forbid.set_use_global_system(true);
             b.permission(forbid);
         }},
        {"the agent stops", [](bench_t& b) { b.updater->stop(); }},
    };
    io_thread = std::this_thread::get_id();
    for (const auto& row : table) {
        sink->clear();
        temp_dir_t area;
        bench_t b(area.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files{offered("b.vdb.lzma", packed, area.path())};
        b.updater->on_update_offered("10-zrvbases", 9, 1, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); })) << row.what;
        b.downloads[0].downloader->write(packed.data(), packed.size());
        unpack_held = false;
        runtime::file::test_hooks::after_chunk_hook = hold_until_interrupted;
        b.downloads[0].done(true);
        EXPECT_TRUE(b.run([&] { return unpack_held.load(); })) << row.what;
        // Returns once the worker is joined: the unpacking stopped at its next block.
        row.abandon(b);
        runtime::file::test_hooks::after_chunk_hook = nullptr;
        EXPECT_FALSE(b.updater->update_in_progress()) << row.what;
        EXPECT_EQ(lines_with("Debug: Product \"10-zrvbases\" worker thread was interrupted").size(), 1u) << row.what;
        EXPECT_EQ(lines_with("Cannot unpack").size(), 0u) << row.what;
        // Neither the download nor a temporary beside it.
        EXPECT_EQ(names_in(b.path("cache/update")), std::set<std::string>{}) << row.what;
    }
}

// What an earlier run left that no installed update owns goes at the next
// start: temporaries of unpackings killed before their end, files of updates
// that never installed, links, FIFOs and folders, none of them followed. The
// committed files of the stored repository and the timestamp stay.
TEST_F(updater_test, WhatNoInstalledUpdateOwnsIsRemovedAtStart)
{
    const std::string cache = scratch / "cache/update/";
    {
        bench_t b(scratch.path());
        b.start();
        std::vector<network::proto::a2s::file_state_t> files{offered("k.vdb", "kept", scratch.path()),
                                                             offered("j.vdb", "j", scratch.path())};
        b.updater->on_update_offered("10-zrvbases", 8, 1, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
        b.downloads[0].downloader->write("keptj", 5);
        b.downloads[0].done(true);
        b.install_done({});
        b.settle();
        ASSERT_EQ(b.last_state("10-zrvbases").first, 8u);
    }
    ASSERT_EQ(names_in(cache), (std::set<std::string>{"j.vdb", "k.vdb", "timestamp"}));
    const std::string outside = scratch / "outside";
    ::mkdir(outside.c_str(), 0700);
    put_file(outside + "/target.vdb", "outside");
    for (const char* name : {"0a1b-2c3d-4e5f-6789", "0a1b-2c3d-4e5f-6789.tmp-Ab3dE5gH", "k.vdb.tmp-0123abcd",
                             "never-installed.vdb"})
        put_file(cache + name, "leftover");
    // A committed name that is no regular file is no installed file.
    ::unlink((cache + "j.vdb").c_str());
    ASSERT_EQ(::symlink((outside + "/target.vdb").c_str(), (cache + "j.vdb").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/target.vdb").c_str(), (cache + "link.vdb").c_str()), 0);
    ASSERT_EQ(::mkfifo((cache + "fifo.vdb").c_str(), 0600), 0);
    ::mkdir((cache + "folder").c_str(), 0700);
    put_file(cache + "folder/inner.vdb", "inner");
    ASSERT_EQ(::symlink(outside.c_str(), (cache + "folder/into-outside").c_str()), 0);

    bench_t again(scratch.path());
    again.start(false);
    EXPECT_EQ(names_in(cache), (std::set<std::string>{"k.vdb", "timestamp"}));
    EXPECT_EQ(read_all(cache + "k.vdb"), "kept");
    EXPECT_EQ(names_in(outside), std::set<std::string>{"target.vdb"});
    EXPECT_EQ(read_all(outside + "/target.vdb"), "outside");
    EXPECT_EQ(lines_with("Debug: Removed from update cache: \"" + cache).size(), 8u);
}

// However an offer fails, nothing it downloaded or unpacked stays, while an
// installed update's files do; files the daemon holds for an install it has
// not answered stay until it answers.
TEST_F(updater_test, AFailedOfferTakesAllItWrote)
{
    const struct {
        const char* what;
        std::function<void(bench_t&, updater_test&)> fail;
        bool installing;  // the offer wrote the timestamp over the installed one
    } table[] = {
        {"a later file cannot be created",
         [](bench_t& b, updater_test&) {
             ::mkdir(b.path("cache/update/b.vdb").c_str(), 0700);
             b.downloads[0].downloader->write("firstsecond", 11);
             b.downloads[0].done(true);
         },
         false},
        {"a later file does not match its digest",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("firstSECOND", 11);
             b.downloads[0].done(true);
         },
         false},
        {"the command fails after the first file",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("first", 5);
             b.downloads[0].done(false);
         },
         false},
        {"updates are forbidden during the download",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("first", 5);
             zv::UpdateInfo forbid;
             forbid.set_use_global_system(true);
             b.permission(forbid);
         },
         false},
        {"the daemon refuses the install",
         [](bench_t& b, updater_test&) {
             b.downloads[0].downloader->write("firstsecond", 11);
             b.downloads[0].done(true);
             b.install_done(zv::make_error_code(zv::EC_INVALID_ARGUMENT));
         },
         true},
        {"the daemon answers after the timeout",
         [](bench_t& b, updater_test& t) {
             b.downloads[0].downloader->write("firstsecond", 11);
             b.downloads[0].done(true);
             t.time.advance(updater_t::install_answer_timeout());
             b.run([&] { return !b.updater->update_in_progress(); });
             EXPECT_EQ(names_in(b.path("cache/update")),
                       (std::set<std::string>{"a.vdb", "b.vdb", "k.vdb", "timestamp"}));
             b.install_done({});
         },
         true},
    };
    for (const auto& row : table) {
        temp_dir_t area;
        bench_t b(area.path());
        b.start();
        // An installed update whose file the cache keeps.
        std::vector<network::proto::a2s::file_state_t> installed{offered("k.vdb", "kept", area.path())};
        b.updater->on_update_offered("10-zrvbases", 8, 1, installed);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); })) << row.what;
        b.downloads[0].downloader->write("kept", 4);
        b.downloads[0].done(true);
        put_file(b.path("vdb/k.vdb"), "kept");
        b.install_done({});
        b.settle();
        ASSERT_EQ(names_in(b.path("cache/update")), (std::set<std::string>{"k.vdb", "timestamp"})) << row.what;
        b.downloads.clear();

        std::vector<network::proto::a2s::file_state_t> files{offered("a.vdb", "first", area.path()),
                                                             offered("b.vdb", "second", area.path()),
                                                             offered("k.vdb", "kept", area.path())};
        b.updater->on_update_offered("10-zrvbases", 9, 2, files);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); })) << row.what;
        ASSERT_EQ(b.downloads[0].mask, "110") << row.what;
        const size_t sent = b.states.size();
        row.fail(b, *this);
        b.settle(sent);
        EXPECT_FALSE(b.updater->update_in_progress()) << row.what;
        EXPECT_NE(b.last_state("10-zrvbases").first, 9u) << row.what;
        std::set<std::string> left{"k.vdb"};
        if (!row.installing)
            left.insert("timestamp");
        EXPECT_EQ(names_in(b.path("cache/update")), left) << row.what;
        EXPECT_EQ(read_all(b.path("cache/update/k.vdb")), "kept") << row.what;
    }
}

TEST_F(updater_test, PermissionAndForcedUpdates)
{
    bench_t b(scratch.path());
    b.start(false);
    ASSERT_FALSE(b.states.empty());  // proposed after verification even while not allowed
    std::vector<network::proto::a2s::file_state_t> files;
    int allowed_signals = 0;
    b.updater->signal_updates_allowed.connect([&] { ++allowed_signals; });
    b.updater->on_update_offered("10-zrvbases", 2, 1, files);
    EXPECT_FALSE(b.updater->force_update(network::proto::a2s::update_all));
    EXPECT_EQ(lines_with("Notice: Ignoring update: update is not allowed").size(), 1u);
    EXPECT_EQ(lines_with("Notice: Ignoring force update: update is not allowed").size(), 1u);
    b.connected();
    b.settle();

    zv::UpdateInfo allow;
    allow.set_use_global_system(false);
    b.permission(allow);
    b.settle();
    EXPECT_EQ(allowed_signals, 1);
    const size_t sent = b.states.size();
    b.permission(allow);  // unchanged: nothing
    b.io.restart();
    b.io.poll();
    EXPECT_EQ(b.states.size(), sent);
    EXPECT_EQ(allowed_signals, 1);

    struct mode_t {
        network::proto::a2s::update_mode_t mode;
        bool bases_reset, unix_reset;
    };
    for (const auto& row : std::vector<mode_t>{{network::proto::a2s::update_default, false, false},
                                               {network::proto::a2s::update_wrong_bases, true, false},
                                               {network::proto::a2s::update_full, false, true},
                                               {network::proto::a2s::update_all, true, true}}) {
        // 10-zrvbases at 12, 20-zrvunix failed at 4.
        std::vector<network::proto::a2s::file_state_t> none;
        b.updater->on_update_offered("10-zrvbases", 12, 1, none);
        b.settle();
        b.updater->on_update_offered("20-zrvunix", 4, 1, none);
        b.settle();
        std::vector<network::proto::a2s::file_state_t> bad{offered("a.zvs", "x", scratch.path())};
        b.updater->on_update_offered("20-zrvunix", 5, 1, bad);
        ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
        b.downloads.back().done(false);
        b.downloads.clear();
        b.settle();
        ASSERT_EQ(b.last_state("20-zrvunix").state, 'F');

        const size_t before = b.states.size();
        EXPECT_TRUE(b.updater->force_update(row.mode));
        b.settle();
        EXPECT_EQ(b.states.size(), before + 1) << row.mode;
        EXPECT_EQ(b.last_state("10-zrvbases").first, row.bases_reset ? 100u : 12u) << row.mode;
        EXPECT_EQ(b.last_state("20-zrvunix").first, row.unix_reset ? 100u : 4u) << row.mode;
        EXPECT_EQ(b.last_state("20-zrvunix").state, row.unix_reset ? 'S' : 'F') << row.mode;
    }

    // Forbidden again: every revision reset, a running download cancelled.
    std::vector<network::proto::a2s::file_state_t> files2{offered("a.vdb", "new", scratch.path())};
    b.updater->on_update_offered("10-zrvbases", 30, 1, files2);
    ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
    auto downloader = b.downloads.back().downloader;
    zv::UpdateInfo forbid;
    forbid.set_use_global_system(true);
    b.permission(forbid);
    b.settle();
    EXPECT_EQ(allowed_signals, 1) << "only when updates are allowed again";
    EXPECT_FALSE(b.updater->update_in_progress());
    EXPECT_EQ(downloader->error(), zv::make_error_code(zv::EC_CANCELED));
    b.downloads.back().done(false);  // the command's completion finds nothing to do
    for (const auto& s : b.states.back())
        EXPECT_EQ(std::make_tuple(s.first, s.state), std::make_tuple(uint64_t(100), 'S')) << s.id;
}

TEST_F(updater_test, LaterConfigurationPasses)
{
    bench_t b(scratch.path());
    b.start();
    std::vector<network::proto::a2s::file_state_t> none;
    b.updater->on_update_offered("10-zrvbases", 12, 1, none);
    b.settle();
    const size_t sent = b.states.size();
    b.updater->reconfigure(false);
    b.io.restart();
    b.io.poll();
    EXPECT_EQ(b.states.size(), sent);  // nothing changed

    b.config.set_update_platform("other");
    b.updater->reconfigure(false);
    b.settle();
    EXPECT_EQ(b.last_state("10-zrvbases").first, 100u);

    // A new product list replaces the old one and is saved; the update in
    // progress is cancelled.
    std::vector<network::proto::a2s::file_state_t> files{offered("a.zvs", "new", scratch.path())};
    b.updater->on_update_offered("20-zrvunix", 40, 1, files);
    ASSERT_TRUE(b.run([&] { return !b.downloads.empty(); }));
    b.config.clear_zvs_dir();
    b.updater->reconfigure(false);
    b.settle();
    EXPECT_FALSE(b.updater->update_in_progress());
    EXPECT_EQ(b.downloads[0].downloader->error(), zv::make_error_code(zv::EC_CANCELED));
    b.downloads[0].done(true);
    ASSERT_EQ(b.states.back().size(), 1u);
    EXPECT_EQ(b.states.back()[0].id, "10-zrvbases");
    EXPECT_TRUE(b.installs.empty());
    int status = 0;
    const std::string text = cache_tool("open '" + b.path("cache/store") + "'", &status);
    EXPECT_EQ(text.find("20-zrvunix"), std::string::npos) << text;

    // Without a cache directory nothing is made below the working directory
    // and offers are skipped.
    b.config.clear_cache_dir();
    b.updater->reconfigure(false);
    b.settle();
    EXPECT_TRUE(b.updater->cache_directory().empty());
    EXPECT_FALSE(exists("update"));
    b.updater->on_update_offered("10-zrvbases", 41, 1, files);
    EXPECT_EQ(lines_with("Error: Skipping update: no cache directory is configured").size(), 1u);
    EXPECT_FALSE(b.updater->update_in_progress());

    // A cache directory that cannot be one fails the pass with the error
    // code itself, as the pass reports it.
    put_file(scratch / "file", "");
    b.config.set_cache_dir(scratch / "file");
    try {
        b.updater->reconfigure(false);
        ADD_FAILURE() << "no failure";
    } catch (zv::ErrorCode code) {
        EXPECT_EQ(code, zv::EC_BAD_CONFIG);
    }
}

TEST_F(updater_test, StoredRepositories)
{
    {
        // Without products the repository is empty, and reads back as such.
        temp_dir_t area;
        for (int start = 0; start < 2; ++start) {
            bench_t b(area.path());
            b.config.clear_virus_base_dir();
            b.config.clear_zvs_dir();
            b.start();
            EXPECT_TRUE(b.updater->products().empty());
        }
        EXPECT_EQ(lines_with("Warning: Cannot load repository: ").size(), 0u);
        EXPECT_EQ(lines_with("Debug: Loaded repository").size(), 1u);
        int status = 0;
        const std::string text = cache_tool("open '" + (area / "cache/store") + "'", &status);
        ASSERT_EQ(status, 0) << text;
        EXPECT_NE(text.find("repository_state { version: 2 repository { } }"), std::string::npos) << text;
    }
    {
        // An invalid stored state: version 1 in the store.
        bench_t b(scratch.path());
        b.cache.set_cache_directory();
        auto* stored = b.cache.store().state()->mutable_repository_state();
        stored->set_version(1);
        stored->mutable_repository();
        b.cache.store().write();
        b.start();
        EXPECT_EQ(lines_with("Warning: Cannot load repository: repository state: ").size(), 1u);
        EXPECT_EQ(lines_with("Info: Start with empty repository").size(), 1u);
        EXPECT_EQ(b.last_state("10-zrvbases").first, 1u);
    }
    // A deprecated file, made by the independent tools, is converted once.
    temp_dir_t area;
    const std::string old = cache_test::protoc_encode(
        "RepositoryState",
        "version: 1 deprecated_repository { product_bases { name: \"10-zrvbases\" is_failed: true revision: 21 "
        "need_revision: 22 } product_unix { name: \"20-zrvunix\" is_failed: false revision: 31 need_revision: 31 } }");
    ::mkdir((area / "cache").c_str(), 0700);
    int status = 0;
    const std::string out = cache_tool("deprecated '" + hex(old) + "' '" + (area / "cache/repository") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    {
        bench_t b(area.path());
        b.start(false);
        EXPECT_FALSE(exists(area / "cache/repository"));
        EXPECT_EQ(lines_with("Debug: Converted repository cache").size(), 1u);
        const auto& s = b.last_state("10-zrvbases");
        EXPECT_EQ(std::make_tuple(s.state, s.first, s.second), std::make_tuple('F', uint64_t(21), uint64_t(22)));
        EXPECT_EQ(b.last_state("20-zrvunix").first, 31u);
    }
    {
        bench_t b(area.path());
        b.start(false);
        EXPECT_EQ(lines_with("Debug: Converted repository cache").size(), 1u);
        EXPECT_EQ(b.last_state("10-zrvbases").first, 21u);
    }
    // A deprecated file that does not decode is removed all the same.
    temp_dir_t broken;
    ::mkdir((broken / "cache").c_str(), 0700);
    ASSERT_EQ(status = 0, 0);
    cache_tool("deprecated '" + hex("not a message") + "' '" + (broken / "cache/repository") + "'", &status);
    ASSERT_EQ(status, 0);
    bench_t b(broken.path());
    b.start(false);
    EXPECT_EQ(lines_with("Error: Cannot load repository from deprecated cache: ").size(), 1u);
    EXPECT_FALSE(exists(broken / "cache/repository"));
}

}  // namespace
