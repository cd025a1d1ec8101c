// The start-up list: what later static objects find, the switch table, the
// spinlock choice and the teardown order, each in a fresh child process.
#include "runtime/start/startup.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "runtime/crypto/bignum.hpp"
#include "runtime/text/consts.hpp"
#include "runtime/detail/log_registry.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/lwp.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/system/version.hpp"
#include "runtime/archive/zrvar.hpp"
#include "runtime/compress/zstream.hpp"
#include "temp_dir.hpp"

using namespace runtime;

namespace {

// What a static object of the program built after the start-up finds.
struct late_static_t {
    size_t steps_done = 0;
    bool registry = false;
    uint64_t chunk_size = 0;
    bool max_number_built = false;

    late_static_t()
    {
        steps_done = startup::steps_done();
        registry = logging::data::loggers != nullptr;
        chunk_size = switches::number("ZRVCSD_SHAPER_CHUNK_SIZE");
        max_number_built = big::max_number_slot.built();
    }
    // Still able to log at exit: the log is torn down after this object.
    ~late_static_t()
    {
        if (in_child("Startup.TeardownChild"))
            logging::message(logging::is_logged(logging::SS_RUNTIME, logging::LL_ERROR), "late static gone");
    }
};

late_static_t late_static __attribute__((init_priority(200)));

void write_fini(const char* name)
{
    const std::string line = std::string("fini: ") + name + "\n";
    if (::write(2, line.data(), line.size()) < 0)
        std::abort();
}

std::vector<std::string> step_names()
{
    size_t count = 0;
    const startup::step_t* steps = startup::steps(count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i)
        names.emplace_back(steps[i].name);
    return names;
}

}  // namespace

TEST(Startup, LaterStaticObjectsFindEverythingBuilt)
{
    size_t count = 0;
    startup::steps(count);
    EXPECT_EQ(late_static.steps_done, count);
    EXPECT_TRUE(late_static.registry);
    EXPECT_EQ(late_static.chunk_size, 7168u);
    EXPECT_TRUE(late_static.max_number_built);
    EXPECT_EQ(consts::lstr_ini_metachars.len, 24u);
}

CHILD_TEST(Startup, TeardownChild)
{
    startup::on_fini = write_fini;
}

TEST(Startup, TeardownInReverseOrder)
{
    const auto child = run_child("Startup.TeardownChild", {});
    ASSERT_EQ(child.status, 0) << child.errors;
    std::vector<std::string> finis;
    size_t late_at = std::string::npos;
    size_t at = 0;
    while (at < child.errors.size()) {
        const size_t end = child.errors.find('\n', at);
        const std::string line = child.errors.substr(at, end - at);
        if (line.rfind("fini: ", 0) == 0)
            finis.push_back(line.substr(6));
        if (line.find("late static gone") != std::string::npos)
            late_at = finis.size();
        at = end == std::string::npos ? child.errors.size() : end + 1;
    }
    std::vector<std::string> expected = step_names();
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(finis, expected);
    EXPECT_EQ(late_at, 0u) << "the late static object goes before every step";
    EXPECT_EQ(child.errors.find("Sanitizer"), std::string::npos) << child.errors;
}

CHILD_TEST(Startup, Defaults)
{
    size_t count = 0;
    const switches::row_t* rows = switches::table(count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].kind == switches::k_number) {
            EXPECT_EQ(switches::number(rows[i].name), rows[i].fallback);
        } else if (rows[i].kind == switches::k_flag) {
            EXPECT_FALSE(switches::flag(rows[i].name));
        } else if (rows[i].kind == switches::k_text) {
            EXPECT_EQ(switches::text(rows[i].name), nullptr);
        }
    }
    EXPECT_EQ(switches::number("ZRVCSD_SHAPER_DEFAULT_BANDWIDTH"), UINT64_MAX);
    EXPECT_EQ(lwp::stack_size, 524288u);
    EXPECT_EQ(zstream::window_bits, 15);
    EXPECT_EQ(zrvar::fs::data_ttl, 6000000000u);
    EXPECT_FALSE(zrvar::debug);
    EXPECT_NE(logging::is_logged(logging::SS_ALL, logging::LL_TRACE), 0u);
    EXPECT_EQ(logging::is_logged(logging::SS_ALL, logging::LL_TRACE1), 0u);
}

CHILD_TEST(Startup, Bounds)
{
    EXPECT_EQ(switches::number("ZRVCSD_ZLIB_WINDOW_SIZE"), 15u);
    EXPECT_EQ(zstream::window_bits, 15);
    EXPECT_EQ(zstream::memory_level, 9);
    EXPECT_EQ(switches::number("ZRVCSD_SHAPER_CHUNK_WINDOW"), 1024u);
    EXPECT_EQ(switches::number("ZRVCSD_SHAPER_CHUNK_SIZE"), 1024u);
    EXPECT_EQ(switches::number("ZRVCSD_SFTP_NAME_BUNDLE_SIZE"), 1u);
    EXPECT_EQ(switches::number("ZRVCSD_THREAD_STACK_SIZE"), 65536u);
    EXPECT_EQ(lwp::stack_size, 65536u);
    EXPECT_EQ(switches::number("ZRVCSD_SFTP_DATA_CHUNK_SIZE"), 104857600u);
    EXPECT_EQ(switches::number("ZRVCSD_ZRVARFS_DATA_TTL"), 3u);
    EXPECT_EQ(zrvar::fs::data_ttl, 300000000u);
    EXPECT_STREQ(switches::text("ZRVCSD_DATE_DELIMITER"), "/x");
    EXPECT_TRUE(zrvar::debug);
}

CHILD_TEST(Startup, SpinlocksSpin) { EXPECT_EQ(syncers::spinlock_mode(), syncers::spinlock_mode_t::spinning); }
CHILD_TEST(Startup, SpinlocksCheck) { EXPECT_EQ(syncers::spinlock_mode(), syncers::spinlock_mode_t::checking); }
CHILD_TEST(Startup, SpinlocksAreMutexes)
{
    EXPECT_EQ(syncers::spinlock_mode(), syncers::spinlock_mode_t::mutex);
    EXPECT_TRUE(startup::env_file_loaded() || std::getenv("ZRVCSD_CPUs"));
}

CHILD_TEST(Startup, Runs) { EXPECT_EQ(logging::is_logged(logging::SS_RUNTIME, logging::LL_DEBUG), 0u); }

TEST(Startup, Switches)
{
    const std::string none = "ZRVCSD_ENVVAR_FILE=/nonexistent/envvars.conf";
    auto ok = [](const child_result_t& r) { return r.status == 0 ? std::string() : r.errors; };
    EXPECT_EQ(ok(run_child("Startup.Defaults", {none})), "");
    EXPECT_EQ(ok(run_child("Startup.Bounds",
                           {none, "ZRVCSD_ZLIB_WINDOW_SIZE=20", "ZRVCSD_ZLIB_MEMORY_LEVEL=12",
                            "ZRVCSD_SHAPER_CHUNK_WINDOW=5000", "ZRVCSD_SHAPER_CHUNK_SIZE=100",
                            "ZRVCSD_SFTP_NAME_BUNDLE_SIZE=0", "ZRVCSD_THREAD_STACK_SIZE=4k",
                            "ZRVCSD_SFTP_DATA_CHUNK_SIZE=1G", "ZRVCSD_ZRVARFS_DATA_TTL=1",
                            "ZRVCSD_SHAPER_DEFAULT_QUEUESIZE=0x1FFFFFFFF", "ZRVCSD_DATE_DELIMITER=/x",
                            "ZRVCSD_NO_REQUEST_CACHE=", "ZRVCSD_ZRVARFS_DEBUG=0"})),
              "");
    EXPECT_EQ(ok(run_child("Startup.SpinlocksSpin", {none, "ZRVCSD_CPUs=4"})), "");
    EXPECT_EQ(ok(run_child("Startup.SpinlocksCheck", {none, "ZRVCSD_CPUs=4", "ZRVCSD_SPINLOCK_DEBUG="})), "");
    EXPECT_EQ(ok(run_child("Startup.SpinlocksAreMutexes", {none, "ZRVCSD_CPUs=1", "ZRVCSD_SPINLOCK_DEBUG="})), "");

    // A bad level specification: one line on standard error, the process goes on.
    const auto bad = run_child("Startup.Runs", {none, "ZRVCSD_LOG_DEFAULT_LEVEL=Transport:LOUD"});
    EXPECT_EQ(bad.status, 0) << bad.errors;
    EXPECT_EQ(std::count(bad.errors.begin(), bad.errors.end(), '\n'), 1) << bad.errors;
}

TEST(Startup, EnvironmentFileSwitchesSpinlocksToMutexes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the environment file is honoured only when owned by root";
    temp_dir_t dir;
    const std::string file = dir / "envvars.conf";
    put_file(file, "# switches\nZRVCSD_SPINLOCK_DISABLE=\n");
    ::chmod(file.c_str(), 0644);
    const auto child = run_child("Startup.SpinlocksAreMutexes", {"ZRVCSD_ENVVAR_FILE=" + file, "ZRVCSD_CPUs=4"});
    EXPECT_EQ(child.status, 0) << child.errors;
}

TEST(Startup, CertificateExtensionIsRegistered)
{
    const int nid = OBJ_sn2nid("id-Cert-Ext-Zarvo-Private-Key-UUID");
    ASSERT_NE(nid, NID_undef);
    EXPECT_EQ(nid, security::nid_private_key_uuid);
    EXPECT_STREQ(OBJ_nid2ln(nid), "id-Cert-Ext-Zarvo-Private-Key-UUID");
    char text[128];
    OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1);
    EXPECT_NE(std::string(text).rfind(".3.1.2"), std::string::npos) << text;
}

TEST(Startup, Banners)
{
    const std::string runtime_banner = runtime::version();
    EXPECT_EQ(runtime_banner.rfind("Zarvo Portable Runtime Library Version ", 0), 0u) << runtime_banner;
    EXPECT_EQ(runtime_banner.back(), ')');
}
