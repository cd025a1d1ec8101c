// The certificate manager's files, requests and checks, with keys, requests
// and certificates read and made by openssl's GOST engine.

#include "agent/cache/cert_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cache_fixture.hpp"
#include "fifo_hold.hpp"
#include "frame/app/cache_keys.hpp"
#include "network/ip/interfaces.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "schemas/qeagent_config.pb.h"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

using cache_test::exists;
using runtime::security::gost_cert_req_t;
using runtime::security::gost_certificate_t;

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class cert_manager_fixture : public cache_test::cache_fixture {
protected:
    void SetUp() override
    {
        cache_fixture::SetUp();
        cf_log_level = cf_log_t::Debug;
        put_file(dir / "openssl.cnf",
                 "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                 "[engine_section]\ngost = gost_section\n"
                 "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
                 "[req]\ndistinguished_name = dn\n[dn]\n"
                 "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = keyCertSign,cRLSign\n");
        station.config.set_var_lib_dir(dir.path());
        station.config.set_gost_key_path(dir / "key.pem");
        station.config.set_gost_certificate_path(dir / "cert.pem");
        station.config.set_gost_ca_path(dir / "ca.pem");
    }
    // openssl with the engine configured, in the scratch directory; its output.
    std::string openssl(const std::string& args, int* status = nullptr)
    {
        return shell_output("cd '" + dir.path() + "' && OPENSSL_CONF=openssl.cnf openssl " + args + " 2>&1", status);
    }
    void make_key(const std::string& name)
    {
        int status = 0;
        const std::string out =
            openssl("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + name + ".key", &status);
        ASSERT_EQ(status, 0) << out;
    }
    // A self-signed CA `name`.pem over `name`.key.
    void make_ca(const std::string& name)
    {
        make_key(name);
        int status = 0;
        const std::string out = openssl("req -engine gost -x509 -new -key " + name + ".key -subj /CN=" + name +
                                            " -days 30 -extensions v3_ca -out " + name + ".pem",
                                        &status);
        ASSERT_EQ(status, 0) << out;
    }
    // Signs the request file `csr` with CA `ca` into `out`.
    void sign(const std::string& csr, const std::string& ca, const std::string& out, int days)
    {
        int status = 0;
        const std::string text = openssl("x509 -engine gost -req -in " + csr + " -CA " + ca + ".pem -CAkey " + ca +
                                             ".key -CAcreateserial -days " + std::to_string(days) + " -out " + out,
                                         &status);
        ASSERT_EQ(status, 0) << text;
    }
    std::string server_key() const { return dir / "zrvcsd.pri"; }

    temp_dir_t dir;
    fake_cache_owner_t station;
};

// The key files, the certificate and the CA file are out of reach of the
// server's file browsing from the first pass on; other files of the
// directory are not.
TEST_F(cert_manager_fixture, KeyAndCertificateFilesAreProtectedFromBrowsing)
{
    namespace vfs = network::proto::sftp::vfs;
    vfs::clear_protected_files();
    for (const char* name :
         {"key.pem", "cert.pem", "ca.pem", "zrvcsd.pri", "store", "store.bad", "store.bad.4", "other"})
        put_file(dir / name, "x");
    const auto is_protected = [&](const char* name) {
        struct stat st {};
        return ::stat((dir / name).c_str(), &st) == 0 && vfs::is_protected(st);
    };
    qe_cert_manager_t manager(station);
    EXPECT_FALSE(is_protected("key.pem"));
    manager.configure();
    manager.configure();
    for (const char* name : {"key.pem", "cert.pem", "ca.pem", "zrvcsd.pri", "store", "store.bad", "store.bad.4"})
        EXPECT_TRUE(is_protected(name)) << name;
    EXPECT_FALSE(is_protected("other"));
    struct stat keys {};
    ASSERT_EQ(::stat(cache_key_file_path(), &keys), 0) << cache_key_file_path();
    EXPECT_TRUE(vfs::is_protected(keys)) << "the cache's key file";
    vfs::clear_protected_files();
}

TEST_F(cert_manager_fixture, TheCaFileIsReplacedOnlyWhenItsTextChanges)
{
    qe_cert_manager_t manager(station);
    const std::string ca = dir / "ca.pem";

    // Not configured: nothing is written, even without a CA file.
    manager.update_ca_file("one");
    EXPECT_FALSE(exists(ca));

    manager.configure();
    manager.configure();
    EXPECT_EQ(station.server.get_configs, std::vector<unsigned>{145});

    manager.update_ca_file("one");
    EXPECT_EQ(get_file(ca), "one");
    EXPECT_EQ(mode_of(ca), 0644u);
    EXPECT_EQ(station.daemon.reloads, 0);
    EXPECT_TRUE(lines_with("CA file").empty());

    const ino_t before = inode_of(ca);
    manager.update_ca_file("one");
    EXPECT_EQ(inode_of(ca), before);
    EXPECT_EQ(station.daemon.reloads, 0);
    EXPECT_TRUE(lines_with("CA file").empty());

    manager.update_ca_file("onf");
    EXPECT_EQ(get_file(ca), "onf");
    EXPECT_NE(inode_of(ca), before);
    EXPECT_EQ(station.daemon.reloads, 1);
    EXPECT_EQ(lines_with("CA file"), std::vector<std::string>{"Debug: [Cert Manager] CA file has been changed"});

    // A mesh server reloads its own service: no request.
    station.config.set_mesh_server(true);
    manager.update_ca_file("two");
    EXPECT_EQ(get_file(ca), "two");
    EXPECT_EQ(station.daemon.reloads, 1);

    // Without a directory part the temporary file goes to the working directory.
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    station.config.set_gost_ca_path("relative.pem");
    manager.update_ca_file("three");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(get_file(dir / "relative.pem"), "three");

    // Dropping a GOST path stops the writes.
    station.config.clear_gost_key_path();
    manager.configure();
    manager.update_ca_file("four");
    EXPECT_EQ(get_file(dir / "relative.pem"), "three");
    EXPECT_EQ(station.server.get_configs.size(), 1u);
}

// The configuration names the CA file: what is there is read only when it is
// a regular file reached without a link, and never holds the read.
TEST_F(cert_manager_fixture, ACaPathThatIsNoRegularFileIsLeftAloneWithoutWaiting)
{
    qe_cert_manager_t manager(station);
    manager.configure();
    const std::string ca = dir / "ca.pem";
    put_file(dir / "real.pem", "one");
    const struct {
        const char* name;
        std::function<int()> make;
    } cases[] = {
        {"FIFO", [&] { return ::mkfifo(ca.c_str(), 0600); }},
        {"link", [&] { return ::symlink((dir / "real.pem").c_str(), ca.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(), 0);
        sink->lines.clear();
        auto updating = std::async(std::launch::async, [&] { manager.update_ca_file("two"); });
        ASSERT_FALSE(held_by_fifo(updating, {ca}));
        EXPECT_EQ(lines_with("Error: [Cert Manager] Unable to update CA file: unable to open file \"" + ca + "\"").size(),
                  1u)
            << ::testing::PrintToString(sink->lines);
        EXPECT_EQ(get_file(dir / "real.pem"), "one");
        EXPECT_EQ(station.daemon.reloads, 0);
        ASSERT_EQ(::unlink(ca.c_str()), 0);
    }
}

TEST_F(cert_manager_fixture, KeysAreCreatedOnceAndTheRequestCarriesTheirPublicHalf)
{
    qe_cert_manager_t manager(station);
    manager.configure();
    manager.create_key(false);
    EXPECT_TRUE(station.server.requests.empty()) << "not a mesh server";
    EXPECT_FALSE(exists(server_key()));

    station.config.set_mesh_server(true);
    // A link planted at the key's path is not followed.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), server_key().c_str()), 0);
    manager.create_key(false);
    EXPECT_TRUE(station.server.requests.empty());
    EXPECT_FALSE(exists(dir / "elsewhere"));
    EXPECT_EQ(lines_with("Error: [Cert Manager] Unable to save/load private key file ").size(), 1u);
    ASSERT_EQ(::unlink(server_key().c_str()), 0);

    manager.create_key(false);
    ASSERT_EQ(station.server.requests.size(), 1u) << ::testing::PrintToString(sink->lines);
    EXPECT_EQ(mode_of(server_key()), 0600u);
    EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
    int status = 0;
    const std::string pub = openssl("pkey -engine gost -in key.pem -pubout", &status);
    ASSERT_EQ(status, 0) << pub;

    put_file(dir / "req.pem", station.server.requests[0]);
    const std::string verified = openssl("req -engine gost -verify -in req.pem -noout -subject", &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
    EXPECT_NE(verified.find("subject=CN = " + network::utils::host_name()), std::string::npos) << verified;
    EXPECT_EQ(openssl("req -engine gost -in req.pem -noout -pubkey"), pub);

    // An existing server key is reused and its PEM form written again.
    ASSERT_EQ(::unlink((dir / "key.pem").c_str()), 0);
    const std::string server_key_text = get_file(server_key());
    sink->lines.clear();
    manager.create_key(true);
    ASSERT_EQ(station.server.requests.size(), 2u);
    EXPECT_EQ(get_file(server_key()), server_key_text);
    EXPECT_EQ(openssl("pkey -engine gost -in key.pem -pubout"), pub);
    put_file(dir / "req.pem", station.server.requests[1]);
    EXPECT_EQ(openssl("req -engine gost -in req.pem -noout -pubkey"), pub);
    EXPECT_EQ(lines_with("successfully loaded").size(), 1u);
    const auto written = lines_with("Debug: [Cert Manager] Temporary key file " + dir / "key.pem.tmp-");
    ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(sink->lines);
    EXPECT_NE(written[0].find(" was created"), std::string::npos);
    EXPECT_TRUE(lines_with("Error").empty()) << ::testing::PrintToString(sink->lines);

    // A server key file that cannot be read stops before any request.
    put_file(server_key(), "damaged");
    ASSERT_EQ(::unlink((dir / "key.pem").c_str()), 0);
    manager.create_key(true);
    EXPECT_EQ(station.server.requests.size(), 2u);
    EXPECT_EQ(lines_with("Error: [Cert Manager] Unable to save/load private key file " + server_key() + ": ").size(),
              1u);
    EXPECT_FALSE(exists(dir / "key.pem"));
}

// The PEM key goes through a stream on the temporary file; a disk too full
// for it gives the stream's error line, and the request is still built.
TEST_F(cert_manager_fixture, PrivateKeyThatDoesNotFitIsReported)
{
    const cache_test::small_disk_t disk(dir / "keys");
    if (!disk.ready)
        GTEST_SKIP() << "no tmpfs here";
    station.config.set_mesh_server(true);
    station.config.set_gost_key_path(dir / "keys/key.pem");
    qe_cert_manager_t manager(station);
    manager.configure();
    disk.fill_leaving(0);
    manager.create_key(false);
    EXPECT_EQ(station.server.requests.size(), 1u);
    const auto errors = lines_with("Error");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(sink->lines);
    EXPECT_EQ(errors[0].rfind("Error: [Cert Manager] Unable to write private key " + dir / "keys/key.pem.tmp-", 0), 0u)
        << errors[0];
    EXPECT_FALSE(exists(dir / "keys/key.pem"));
}

TEST_F(cert_manager_fixture, ACertificateIsRenewedADayBeforeItExpires)
{
    network::timers::manual_time time;
    station.config.set_mesh_server(true);
    qe_cert_manager_t manager(station);
    manager.configure();
    manager.create_key(false);
    ASSERT_EQ(station.server.requests.size(), 1u);
    make_ca("ca");
    put_file(dir / "req.pem", station.server.requests[0]);

    const auto end_of = [&](const std::string& cert) {
        const std::string out = openssl("x509 -in " + cert + " -noout -enddate");  // notAfter=...
        return std::stoll(shell_output("date -u -d '" + out.substr(out.find('=') + 1) + "' +%s"));
    };
    const auto set_now = [&](long long seconds) { time.clock().set_realtime_ns(seconds * 1'000'000'000LL); };

    sign("req.pem", "ca", "cert.pem", 2);
    const long long end = end_of("cert.pem");
    const struct {
        const char* name;
        long long now;
        bool renewed;
    } cases[] = {
        {"25 hours left", end - 25 * 3600, false},
        {"23 hours left", end - 23 * 3600, true},
        {"expired", end + 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_now(c.now);
        const size_t before = station.server.requests.size();
        manager.create_key(false);  // with a certificate: only the check
        EXPECT_EQ(station.server.requests.size(), before + (c.renewed ? 1 : 0));
    }

    // Valid far past 2038 (the year 2081): no renewal.
    sign("req.pem", "ca", "cert.pem", 20000);
    set_now(end_of("cert.pem") - 30 * 24 * 3600);
    const size_t before = station.server.requests.size();
    manager.check_certificate();
    EXPECT_EQ(station.server.requests.size(), before);

    put_file(dir / "cert.pem", "not a certificate");
    manager.check_certificate();
    EXPECT_EQ(lines_with("Error: [Cert Manager] Unable to check certificate validity: ").size(), 1u);
}

TEST_F(cert_manager_fixture, TheCheckRunsEveryTwelveHoursWhileMeshServer)
{
    network::timers::manual_time time;
    qe_cert_manager_t manager(station);
    manager.configure();
    EXPECT_FALSE(manager.check_pending());

    station.config.set_mesh_server(true);
    manager.configure();
    ASSERT_TRUE(manager.check_pending());
    EXPECT_EQ(manager.check_pending_ticks(), 43'200LL * 100'000'000);
    manager.configure();  // already armed: the wait stays
    EXPECT_EQ(manager.check_pending_ticks(), 43'200LL * 100'000'000);

    const auto run_for = [&](long long seconds) {
        time.advance(seconds * 100'000'000);
        network::timers::run_until(station.io, [] { return false; }, std::chrono::milliseconds(30));
    };
    run_for(43'199);
    EXPECT_TRUE(station.server.requests.empty());
    run_for(1);
    // No certificate yet: the check asks for one.
    EXPECT_EQ(lines_with("Checking GOST certificate").size(), 1u);
    EXPECT_EQ(station.server.requests.size(), 1u);
    EXPECT_EQ(manager.check_pending_ticks(), 43'200LL * 100'000'000);

    station.config.set_mesh_server(false);
    manager.configure();
    EXPECT_FALSE(manager.check_pending());
    run_for(50'000);
    EXPECT_EQ(lines_with("Checking GOST certificate").size(), 1u);

    // Built while the settings say mesh server: armed at once.
    station.config.set_mesh_server(true);
    qe_cert_manager_t second(station);
    EXPECT_TRUE(second.check_pending());
}

TEST_F(cert_manager_fixture, MeshFilesAreDeletedOnlyWithBothPaths)
{
    qe_cert_manager_t manager(station);
    manager.configure();
    const std::vector<std::string> files = {dir / "cert.pem", dir / "key.pem", server_key()};
    for (const auto& f : files)
        put_file(f, "x");

    station.config.clear_gost_key_path();
    manager.delete_mesh_certificates();
    for (const auto& f : files)
        EXPECT_TRUE(exists(f)) << f;

    station.config.set_gost_key_path(dir / "key.pem");
    ASSERT_EQ(::unlink(files[1].c_str()), 0);  // a missing file is no failure
    manager.delete_mesh_certificates();
    for (const auto& f : files)
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(lines_with("Mesh certificates are successfully deleted").size(), 1u);

    // A removal that fails stops the sequence: the certificate path is a
    // non-empty directory, so the key files stay.
    ASSERT_EQ(::mkdir(files[0].c_str(), 0700), 0);
    put_file(files[0] + "/inside", "");
    put_file(files[1], "x");
    manager.delete_mesh_certificates();
    EXPECT_TRUE(exists(files[1]));
    EXPECT_EQ(lines_with("Error: [Cert Manager] Unable to remove certificate: ").size(), 1u);
}

TEST_F(cert_manager_fixture, OnlyACertificateForTheStationKeyUnderTheCaIsInstalled)
{
    station.config.set_mesh_server(true);
    qe_cert_manager_t manager(station);
    manager.configure();
    manager.create_key(false);
    ASSERT_EQ(station.server.requests.size(), 1u);
    put_file(dir / "req.pem", station.server.requests[0]);
    make_ca("ca");
    make_ca("other_ca");
    ASSERT_EQ(run("cp '" + dir / "ca.pem" + "' '" + dir / "ca-file.pem" + "'"), 0);
    station.config.set_gost_ca_path(dir / "ca-file.pem");

    // A request for another key, signed by the listed CA.
    make_key("stranger");
    ASSERT_EQ(openssl("req -engine gost -new -key stranger.key -subj /CN=x -out stranger.csr").find("rror"),
              std::string::npos);
    sign("stranger.csr", "ca", "stranger.pem", 2);
    sign("req.pem", "ca", "good.pem", 2);
    sign("req.pem", "other_ca", "unlisted.pem", 2);

    const auto chain_of = [&](const std::vector<std::string>& names) {
        qe_cert_manager_t::chain_t chain;
        for (const auto& n : names) {
            auto c = std::make_shared<gost_certificate_t>();
            c->load((dir / n).c_str());
            chain.push_back(c);
        }
        return chain;
    };
    const struct {
        const char* name;
        std::vector<std::string> chain;
        const char* reason;
    } refused[] = {
        {"another key", {"stranger.pem", "ca.pem"}, "not for the station's key"},
        {"CA not listed", {"unlisted.pem", "other_ca.pem"}, "does not verify"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        sink->lines.clear();
        manager.write_certificate(chain_of(c.chain));
        EXPECT_FALSE(exists(dir / "cert.pem"));
        EXPECT_EQ(station.daemon.reloads, 0);
        EXPECT_EQ(lines_with("Error: [Cert Manager] Refusing signed certificate: ").size(), 1u)
            << ::testing::PrintToString(sink->lines);
        EXPECT_EQ(lines_with(c.reason).size(), 1u) << ::testing::PrintToString(sink->lines);
    }
    manager.write_certificate({});
    EXPECT_FALSE(exists(dir / "cert.pem"));

    manager.write_certificate(chain_of({"good.pem", "ca.pem"}));
    EXPECT_EQ(station.daemon.reloads, 1);
    EXPECT_EQ(mode_of(dir / "cert.pem"), 0644u);
    EXPECT_EQ(get_file(dir / "cert.pem"), get_file(dir / "good.pem") + get_file(dir / "ca.pem"));
    int status = 0;
    const std::string verified = openssl("verify -engine gost -CAfile ca.pem cert.pem", &status);
    EXPECT_EQ(status, 0) << verified;
}

}  // namespace
