// The agent-state reporter on the test clock: changes are folded into one
// report sent 250 ms after the first, the connection log keeps the latest 16
// records, and a stored state it cannot use is repaired once.
#include "agent/cache/manager.hpp"
#include "agent/core/my_info.hpp"
#include "network/timers/manual_time.hpp"
#include "owner_fixture.hpp"

#include <sys/stat.h>

namespace {

struct reporter_t {
    network::timers::manual_time time;
    owner_harness_t h;
    reporter_t()
    {
        h.start();
        h.send(config_response(1));
        EXPECT_TRUE(h.run_until([&] { return h.owner->configured(); }));
        // The first pass's report.
        time.advance(std::chrono::milliseconds(300));
        EXPECT_TRUE(h.run_until([&] { return reports().size() == 1; }));
        h.received.clear();
    }
    qe_my_info_t& my_info() { return h.owner->get_my_info(); }
    std::vector<zv::QEAgentAppInfo> reports() const
    {
        std::vector<zv::QEAgentAppInfo> out;
        for (const auto& m : h.received_with(out_t::MY_INFO_NOTIFICATION))
            out.push_back(m.info());
        return out;
    }
    // Moves the clock by `ms` and lets the reporter run.
    void advance(int ms)
    {
        time.advance(std::chrono::milliseconds(ms));
        h.run_for(std::chrono::milliseconds(30));
    }
    std::vector<std::uint32_t> pauses(const zv::QEAgentAppInfo& info) const
    {
        std::vector<std::uint32_t> out;
        for (const auto& r : info.log())
            out.push_back(r.paused_ms());
        return out;
    }
};

ino_t store_inode()
{
    struct stat st {};
    ::stat((test_state_dir() + "/store").c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(my_info, changes_within_the_delay_give_one_report)
{
    reporter_t r;
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 1; i <= 10; ++i) {
        r.my_info().log_paused("srv", i);
        want.push_back(i);
        if (i == 5)
            r.my_info().set_connecting("srv-a");
        r.advance(10);
    }
    r.my_info().set_pending("srv-b");
    r.advance(249 - 100);
    EXPECT_TRUE(r.reports().empty()) << "sent before 250 ms";
    r.advance(1);
    ASSERT_TRUE(r.h.run_until([&] { return !r.reports().empty(); }));
    r.advance(500);
    ASSERT_EQ(r.reports().size(), 1u);
    const auto first = r.reports()[0];
    EXPECT_EQ(first.pending_on_server(), "srv-b");
    EXPECT_TRUE(first.has_station());
    EXPECT_EQ(r.pauses(first), want);
    EXPECT_EQ(first.config_mode(), zv::CONFIG_MODE_SPECIFIED);

    // A later change arms a new report; the 17th record drops the first.
    for (std::uint32_t i = 11; i <= 17; ++i) {
        r.my_info().log_paused("srv", i);
        want.push_back(i);
    }
    r.my_info().set_connecting("srv-c");
    r.advance(249);
    EXPECT_EQ(r.reports().size(), 1u);
    r.advance(1);
    ASSERT_TRUE(r.h.run_until([&] { return r.reports().size() == 2; }));
    const auto second = r.reports()[1];
    EXPECT_EQ(second.connecting_with_server(), "srv-c");
    EXPECT_FALSE(second.has_station());
    EXPECT_EQ(r.pauses(second), std::vector<std::uint32_t>(want.begin() + 1, want.end()));
}

// A stored state of another version is repaired to STANDALONE, once: the
// report carries no mode and no station, and the next one writes nothing.
TEST(my_info, unusable_stored_state_is_repaired_once)
{
    reporter_t r;
    auto& store = r.h.owner->get_cache_manager().store();
    auto* info = store.state()->mutable_my_info();
    info->set_version(2);
    info->set_state(qe::cache::MyInfo::ACCEPTED);
    info->set_server("srv");
    store.write();
    const ino_t before = store_inode();

    r.my_info().schedule_report();
    r.advance(250);
    ASSERT_TRUE(r.h.run_until([&] { return r.reports().size() == 1; }));
    EXPECT_EQ(r.reports()[0].mode_case(), zv::QEAgentAppInfo::MODE_NOT_SET);
    EXPECT_FALSE(r.reports()[0].has_station());
    const ino_t repaired = store_inode();
    EXPECT_NE(repaired, before);

    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    EXPECT_EQ(reread.state()->my_info().version(), 1u);
    EXPECT_EQ(reread.state()->my_info().state(), qe::cache::MyInfo::STANDALONE);
    EXPECT_FALSE(reread.state()->my_info().has_server());

    r.my_info().schedule_report();
    r.advance(250);
    ASSERT_TRUE(r.h.run_until([&] { return r.reports().size() == 2; }));
    EXPECT_EQ(store_inode(), repaired);
}
