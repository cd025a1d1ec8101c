#include "runtime/system/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace uuid = runtime::uuid;

namespace {

void expect_shape(const std::string& u)
{
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t i = 0; i < u.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(u[i], '-') << u;
        else
            EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
}

uint64_t timestamp_of(const std::string& u)
{
    const uint64_t low = std::stoull(u.substr(0, 8), nullptr, 16);
    const uint64_t mid = std::stoull(u.substr(9, 4), nullptr, 16);
    const uint64_t high = std::stoull(u.substr(14, 4), nullptr, 16) & 0x0FFF;
    return high << 48 | mid << 32 | low;
}

// A wall clock that tests set by hand.
struct timeval fake_now {};

class InternalUuid : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("ZRVCSD_INTERNAL_UUID", "", 1);
        uuid::init();
        uuid::set_wall_clock([] { return fake_now; });
    }
    void TearDown() override
    {
        uuid::set_wall_clock({});
        ::unsetenv("ZRVCSD_INTERNAL_UUID");
        uuid::init();
    }
};

}  // namespace

TEST(Uuid, SystemUuidsHaveTheShape)
{
    ::unsetenv("ZRVCSD_INTERNAL_UUID");
    uuid::init();
    const std::string a = uuid::new_text(), b = uuid::new_text();
    expect_shape(a);
    expect_shape(b);
    EXPECT_NE(a, b);
}

TEST_F(InternalUuid, TimestampsIncreaseWhenTheClockStandsOrStepsBack)
{
    fake_now = {1700000000, 500000};
    const std::string first = uuid::new_text();
    const std::string same_us = uuid::new_text();
    EXPECT_EQ(timestamp_of(same_us), timestamp_of(first) + 1);
    EXPECT_EQ(timestamp_of(first), 1700000000ULL * 10000000 + 500000 * 10 + 0x01B21DD213814000ULL);

    fake_now = {1699999990, 0};  // ten seconds back
    const std::string back = uuid::new_text();
    EXPECT_EQ(timestamp_of(back), timestamp_of(same_us) + 1);
    fake_now = {1699999990, 1};
    EXPECT_GT(timestamp_of(uuid::new_text()), timestamp_of(back));
    fake_now = {1700000100, 0};
    const std::string later = uuid::new_text();
    EXPECT_EQ(timestamp_of(later), 1700000100ULL * 10000000 + 0x01B21DD213814000ULL);

    for (const auto& u : {first, same_us, back, later}) {
        expect_shape(u);
        EXPECT_EQ(u[14], '1');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u.substr(24), first.substr(24));  // one node per process
    }
}

TEST_F(InternalUuid, ClockCatchingUpWithTheCounterStillIncreases)
{
    fake_now = {1700000200, 0};
    std::string last;
    for (int i = 0; i < 11; ++i)
        last = uuid::new_text();  // ten 100-ns steps ahead of the clock
    fake_now = {1700000200, 1};   // one microsecond: exactly the built-up counter
    EXPECT_EQ(timestamp_of(uuid::new_text()), timestamp_of(last) + 1);
}

// Python's uuid module is the independent reader of the fields.
TEST_F(InternalUuid, PythonReadsVersionOneRfc4122)
{
    fake_now = {1700000000, 123456};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(uuid::new_text());
    std::string command = "/usr/bin/python3 -c \"import sys, uuid\n"
                          "for a in sys.argv[1:]:\n"
                          "    u = uuid.UUID(a)\n"
                          "    print(u.version, u.variant == uuid.RFC_4122, u.time)\"";
    for (const auto& id : ids)
        command += " " + id;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (const auto& id : ids) {
        unsigned version = 0;
        char rfc[8] = {};
        unsigned long long time = 0;
        ASSERT_EQ(std::fscanf(p, "%u %7s %llu", &version, rfc, &time), 3);
        EXPECT_EQ(version, 1u);
        EXPECT_STREQ(rfc, "True");
        EXPECT_EQ(time, timestamp_of(id));
    }
    EXPECT_EQ(::pclose(p), 0);
}
