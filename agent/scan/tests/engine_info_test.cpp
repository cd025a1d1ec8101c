// The engine tracker: the effective engine among local, mesh and session
// engines, its bases text and version, reported on fingerprint changes.

#include "agent/scan/engine_info.hpp"

#include "frame/app/error_category.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "schemas/session_appinfo.pb.h"
#include "schemas/talvid_appinfo.pb.h"
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <string>
#include <vector>

namespace {

struct recording_t : qe::stat::korvel_t::callback_t {
    void on_engine_lost() override { events.push_back("lost"); }
    void on_engine_info(unsigned version, uint32_t total, const std::string& bases, const std::string& status) override
    {
        events.push_back(std::to_string(version) + " " + std::to_string(total) + " [" + bases + "] " + status);
    }
    std::vector<std::string> events;
};

zv::KVAppInfo engine(const std::string& fingerprint, const std::string& base_name, const std::string& version = "7.12")
{
    zv::KVAppInfo info;
    if (!fingerprint.empty())
        info.set_core_fingerprint(fingerprint);
    if (!version.empty())
        info.set_core_engine_version(version);
    auto& base = *info.add_virus_base();
    base.set_path("/bases/" + base_name);
    base.set_virus_records(1000);
    base.set_version(4);
    base.set_timestamp(0);
    base.set_md5(std::string("\x01\xab\xff", 3) + std::string(13, '\0'));
    base.set_load_result(zv::EC_OK);
    return info;
}

zv::AppInfo local_entry(const zv::KVAppInfo& kv)
{
    zv::AppInfo info;
    info.set_app(zv::Application(2));
    info.set_pid(1);
    *info.MutableExtension(zv::kv_info) = kv;
    return info;
}

const std::string md5_hex = "01ABFF" + std::string(26, '0');
const std::string status = "16843009 %Z";

TEST(engine_info, core_engine_versions)
{
    struct case_t {
        std::string text;
        unsigned version;
    } cases[] = {
        {"7.00.48", 700},
        {"7.12", 702},
        {"1300", 1300},
        {"12.5-beta", 1205},
        {"7.123x9", 703},  // the last digit of the run after the dot
        // A text far longer than any version, read without recursing on it.
        {"7." + std::string(1 << 20, '1') + "4", 704},
        {"7.1" + std::string(1 << 20, 'x'), 701},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe::stat::parse_core_engine_version(c.text), c.version) << c.text.substr(0, 20);
    for (const std::string bad : {"", "7.", "x7", "-1", ".5", "7.x1", "7.1\n", "7.1\rx", "99999999999.1"}) {
        try {
            qe::stat::parse_core_engine_version(bad);
            ADD_FAILURE() << bad;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_INVALID_STATE)) << bad;
        }
    }
}

TEST(engine_info, bases_text_lists_loaded_bases)
{
    auto kv = engine("f", "a.db");
    auto failed = kv.virus_base(0);
    failed.set_path("/bases/b.db");
    failed.set_load_result(zv::ErrorCode(2));
    *kv.add_virus_base() = failed;
    auto second = kv.virus_base(0);
    second.set_path("c.db");
    second.set_virus_records(5);
    second.set_timestamp(86400 + 3660);
    *kv.add_virus_base() = second;
    uint32_t total = 0;
    EXPECT_EQ(qe::stat::bases_text(kv, total), "a.db 4 197001010000 1000 " + md5_hex + " c.db 4 197001020101 5 " + md5_hex);
    EXPECT_EQ(total, 1005u);

    kv.mutable_virus_base(0)->set_load_result(zv::ErrorCode(2));
    kv.mutable_virus_base(2)->set_load_result(zv::ErrorCode(2));
    EXPECT_EQ(qe::stat::bases_text(kv, total), "");
    EXPECT_EQ(total, 0u);
}

TEST(engine_info, the_effective_engine_and_its_changes)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    recording_t callback;
    qe::stat::korvel_t korvel(&callback);

    korvel.on_app_info(local_entry(engine("L1", "local.db")));
    korvel.on_app_info(local_entry(engine("L1", "local.db")));  // unchanged
    EXPECT_EQ(callback.events,
              std::vector<std::string>({"702 1000 [local.db 4 197001010000 1000 " + md5_hex + "] " + status}));
    callback.events.clear();

    // The mesh adaptor wins on a mesh slave, the local engine again after.
    zv::AppInfo talvid;
    talvid.set_app(zv::Application(52));
    talvid.set_pid(2);
    *talvid.MutableExtension(zv::talvid_info)->mutable_kv_adaptor_info() = engine("M1", "mesh.db", "7.00.48");
    korvel.on_app_info(talvid);
    EXPECT_TRUE(callback.events.empty());
    korvel.set_mesh_slave(true);
    korvel.set_mesh_slave(false);
    ASSERT_EQ(callback.events.size(), 2u);
    EXPECT_EQ(callback.events[0].substr(0, 18), "700 1000 [mesh.db ");
    EXPECT_EQ(callback.events[1].substr(0, 19), "702 1000 [local.db ");
    callback.events.clear();

    // The local engine exits: a session fork's engine takes over.
    zv::AppInfo session;
    session.set_app(zv::Application(206));
    session.set_pid(3);
    auto& fork = *session.MutableExtension(zv::session_info)->add_fork();
    fork.set_pid(30);
    *fork.add_appinfo() = local_entry(engine("S1", "fork.db", "1300"));
    korvel.on_app_info(session);
    auto gone = local_entry(zv::KVAppInfo());
    gone.set_exit_time(5);
    korvel.on_app_info(gone);
    ASSERT_EQ(callback.events.size(), 1u);
    EXPECT_EQ(callback.events[0].substr(0, 19), "1300 1000 [fork.db ");
    callback.events.clear();

    // No engine left, then one without fingerprint: lost once.
    session.MutableExtension(zv::session_info)->clear_fork();
    korvel.on_app_info(session);
    korvel.on_app_info(local_entry(engine("", "nofp.db")));
    EXPECT_EQ(callback.events, std::vector<std::string>({"lost"}));
    callback.events.clear();

    // A fingerprint without a readable version: reported as 0, one Error line.
    sink->lines.clear();
    korvel.on_app_info(local_entry(engine("L2", "local.db", "")));
    korvel.on_app_info(local_entry(engine("L2", "local.db", "")));
    ASSERT_EQ(callback.events.size(), 1u);
    EXPECT_EQ(callback.events[0].substr(0, 9), "0 1000 [l");
    EXPECT_EQ(lines_with(*sink, "Cannot parse core engine version: ").size(), 1u);
}

}  // namespace
