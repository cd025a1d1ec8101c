// The network library's process-wide objects: built after the runtime's
// start-up list, with their switches read, and the library banner.
#include "network/start/statics.hpp"
#include "network/queue/cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "runtime/system/version.hpp"

using namespace runtime;

namespace {

// What a static object of the program built after the library's start-up finds.
struct late_static_t {
    bool cache_built = false;
    bool subsystem_known = false;

    late_static_t()
    {
        cache_built = network::queue::cache::g_cache.built();
        logging::subsystem_t found = 0;
        subsystem_known = logging::find_subsystem("Discovery/Explorer", found) && found == logging::SS_DISCOEXPL;
    }
};

late_static_t late_static __attribute__((init_priority(200)));

}  // namespace

TEST(NetworkStartup, LaterStaticObjectsFindEverythingBuilt)
{
    EXPECT_TRUE(late_static.cache_built);
    EXPECT_TRUE(late_static.subsystem_known);
}

TEST(NetworkStartup, Objects)
{
    EXPECT_EQ(network::discovery::cache::g_pos_ttl, 18000000000);
    EXPECT_EQ(network::discovery::cache::g_neg_ttl, 1000000000);
    EXPECT_TRUE(network::discovery::cache::g_explorer->empty());
    EXPECT_EQ(dns::cares::g_init->status, 0);
    EXPECT_FALSE(*dns::sh_cache);  // the name caches start disabled
    EXPECT_GE(network::tls::context_exdata_index, 0);
    EXPECT_EQ(network::tls::ssl_version->rfind("OpenSSL/3.", 0), 0u) << *network::tls::ssl_version;
    EXPECT_EQ(network::tls::ssl_version->find(' '), std::string::npos);
    const auto& top = network::queue::cache::g_cache->size_class(63);
    EXPECT_EQ(top.head.load(), 1u);
    EXPECT_EQ(top.limit, 10000u);
    EXPECT_EQ(top.cached.load(), 0u);
}

CHILD_TEST(NetworkStartup, CacheOn) { EXPECT_TRUE(network::queue::cache::enabled); }
CHILD_TEST(NetworkStartup, CacheOff) { EXPECT_FALSE(network::queue::cache::enabled); }

TEST(NetworkStartup, Switches)
{
    const std::string none = "ZRVCSD_ENVVAR_FILE=/nonexistent/envvars.conf";
    auto ok = [](const child_result_t& r) { return r.status == 0 ? std::string() : r.errors; };
    EXPECT_EQ(ok(run_child("NetworkStartup.CacheOn", {none})), "");
    EXPECT_EQ(ok(run_child("NetworkStartup.CacheOff", {none, "ZRVCSD_NO_REQUEST_CACHE="})), "");
}

TEST(NetworkStartup, Banner)
{
    const std::string runtime_banner = runtime::version();
    const std::string network_banner = network::version();
    EXPECT_EQ(network_banner.rfind("Zarvo Portable Network Access Module Version ", 0), 0u) << network_banner;
    EXPECT_EQ(runtime_banner.substr(runtime_banner.find(" (")), network_banner.substr(network_banner.find(" (")));
}

// The library's log subsystems and their places in the tree: a level given to
// a parent reaches the child, one given to the child does not reach the parent.
TEST(NetworkStartup, LogSubsystemTree)
{
    using namespace runtime::logging;
    struct row_t {
        const subsystem_t& handle;
        const char* name;
        const char* parent;
    } rows[] = {
        {SS_NETWORK, "Network", "ALL"},
        {SS_DNS, "DNS", "Network"},
        {SS_TMRDEBUG, "Timer/Debug", "Network"},
        {SS_WiFi, "WiFi", "Network"},
        {SS_SOCKET, "Socket", "Network"},
        {SS_SOCKSERV, "Socket/Server", "Socket"},
        {SS_SOCKCLI, "Socket/Client", "Socket"},
        {SS_DISCOVERY, "Discovery", "Network"},
        {SS_DISCOSERV, "Discovery/Server", "Discovery"},
        {SS_DISCOEXPL, "Discovery/Explorer", "Discovery"},
        {SS_SSL, "SSL", "Network"},
        {SS_WOL, "WakeOnLAN", "Network"},
        {SS_THRPool, "ThreadPool", "Network"},
        {SS_TRDEBUG, "Transport/Debug", "Network"},
        {SS_REQDEBUG, "Request/Debug", "Network"},
        {SS_BUFDEBUG, "Buffer/Debug", "Network"},
        {SS_NETLRTRANSFORM, "Transformation", "Network"},
        {SS_NETLRTRANSPORT, "Transport", "Network"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        subsystem_t found = 0, parent = 0;
        ASSERT_TRUE(find_subsystem(row.name, found));
        EXPECT_EQ(found, row.handle);
        EXPECT_EQ(subsystem_name(row.handle), row.name);
        ASSERT_TRUE(find_subsystem(row.parent, parent));
        {
            const std::string given = parent == SS_ALL ? "ALL:DEBUG" : "ALL:CRIT," + std::string(row.parent) + ":DEBUG";
            log_capture capture(given.c_str());
            EXPECT_NE(is_logged(row.handle, LL_DEBUG), 0u);
        }
        if (parent != SS_ALL) {
            log_capture capture(("ALL:CRIT," + std::string(row.name) + ":DEBUG").c_str());
            EXPECT_EQ(is_logged(parent, LL_DEBUG), 0u);
        }
    }
}
