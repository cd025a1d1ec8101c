// The protocol library's process-wide objects and the start-up order of the
// three libraries: runtime, network, protocol; torn down in reverse.
#include "proto/start/statics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/start/startup.hpp"

using namespace runtime;

namespace {

struct late_static_t {
    bool transport_known = false;

    late_static_t()
    {
        logging::subsystem_t found = 0;
        transport_known = logging::find_subsystem("TextProtocol/SFTP", found) && found == logging::SS_P2SFTP;
    }
};

late_static_t late_static __attribute__((init_priority(200)));

void write_fini(const char* name)
{
    const std::string line = std::string("fini: ") + name + "\n";
    if (::write(2, line.data(), line.size()) < 0)
        std::abort();
}

}  // namespace

TEST(ProtoStartup, LaterStaticObjectsFindEverythingBuilt) { EXPECT_TRUE(late_static.transport_known); }

TEST(ProtoStartup, Objects)
{
    const auto& packets = *network::proto::sftp::statics::packet_types;
    EXPECT_EQ(packets.size(), 27u);
    EXPECT_EQ(packets.at(1).to_string(), "SSH_FXP_INIT");
    EXPECT_EQ(packets.at(201).to_string(), "SSH_FXP_EXTENDED_REPLY");
}

CHILD_TEST(ProtoStartup, TeardownChild) { startup::on_fini = write_fini; }

TEST(ProtoStartup, TeardownAfterLibrariesAbove)
{
    const auto child = run_child("ProtoStartup.TeardownChild", {});
    ASSERT_EQ(child.status, 0) << child.errors;
    std::vector<std::string> finis;
    size_t at = 0;
    while (at < child.errors.size()) {
        const size_t end = child.errors.find('\n', at);
        const std::string line = child.errors.substr(at, end - at);
        if (line.rfind("fini: ", 0) == 0)
            finis.push_back(line.substr(6));
        at = end == std::string::npos ? child.errors.size() : end + 1;
    }
    size_t count = 0;
    const startup::step_t* steps = startup::steps(count);
    std::vector<std::string> expected{"protocol", "network"};
    for (size_t i = count; i-- > 0;)
        expected.emplace_back(steps[i].name);
    EXPECT_EQ(finis, expected);
}

CHILD_TEST(ProtoStartup, Defaults)
{
    EXPECT_EQ(network::proto::shaper::empty_bandwidths->get()->bandwidth, UINT64_MAX);
    EXPECT_EQ(network::proto::shaper::empty_bandwidths->get()->queue_size, 0u);
}

CHILD_TEST(ProtoStartup, Bounds)
{
    EXPECT_EQ(network::proto::shaper::empty_bandwidths->get()->queue_size, 0xFFFFFFFFu);
}

CHILD_TEST(ProtoStartup, TransportDebug)
{
    using namespace runtime::logging;
    for (subsystem_t s : {SS_NETLRTRANSPORT, SS_P2TEXTPROTO, SS_P2SHAPER, SS_P2SFTP, SS_P2CFG})
        EXPECT_NE(is_logged(s, LL_DEBUG), 0u) << s;
    EXPECT_EQ(is_logged(SS_NETWORK, LL_DEBUG), 0u);
    EXPECT_EQ(is_logged(SS_DNS, LL_DEBUG), 0u);
}

TEST(ProtoStartup, Switches)
{
    const std::string none = "ZRVCSD_ENVVAR_FILE=/nonexistent/envvars.conf";
    auto ok = [](const child_result_t& r) { return r.status == 0 ? std::string() : r.errors; };
    EXPECT_EQ(ok(run_child("ProtoStartup.Defaults", {none})), "");
    EXPECT_EQ(ok(run_child("ProtoStartup.Bounds", {none, "ZRVCSD_SHAPER_DEFAULT_QUEUESIZE=0x1FFFFFFFF"})), "");
    EXPECT_EQ(ok(run_child("ProtoStartup.TransportDebug", {none, "ZRVCSD_LOG_DEFAULT_LEVEL=Transport:DEBUG"})), "");
}
