#include "agent/conf/rights_holder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace qe::conf;
using names_t = std::set<std::string>;

struct recording_manager_t : rights_listener_t {
    void on_rights(const zv::Rights& rights) override { received.push_back(rights); }
    std::vector<zv::Rights> received;
};

rights::rights_t table_of(std::initializer_list<std::pair<uint64_t, uint64_t>> rights)
{
    rights::rights_t table;
    for (const auto& [number, value] : rights)
        table.set(number, value);
    return table;
}

// Names of the fields that are present, and of those that are true.
std::pair<names_t, names_t> fields_of(const zv::Rights& rights)
{
    std::vector<const google::protobuf::FieldDescriptor*> present;
    rights.GetReflection()->ListFields(rights, &present);
    names_t set, granted;
    for (const auto* field : present) {
        set.insert(field->name());
        if (rights.GetReflection()->GetBool(rights, field))
            granted.insert(field->name());
    }
    return {set, granted};
}

TEST(RightsHolder, Conversion)
{
    const struct {
        const char* name;
        rights::rights_t table;
        names_t granted;
    } cases[] = {
        {"empty table", {}, {}},
        {"118 alone",
         table_of({{118, 1}}),
         {"start_lotus", "use_lotus_antispam", "use_pirrel_antispam", "use_pirrel_milter"}},
        {"111 off", table_of({{111, 0}}), {}},
        {"111 on", table_of({{111, 1}}), {"stop_obrenn", "use_pirrel_milter"}},
        {"any non-zero value grants",
         table_of({{94, 0xFFFFFFFFFFFFFFFFull}, {129, 2}}),
         {"use_mobile_mode", "allow_report"}},
        {"unknown and out-of-range numbers are ignored",
         table_of({{1, 1}, {11, 1}, {(1ull << 32) | 54, 1}, {200, 1}}),
         {}},
        {"one row each",
         table_of({{54, 1},
                   {47, 1},
                   {50, 1},
                   {102, 1},
                   {114, 1},
                   {116, 1},
                   {95, 1},
                   {105, 1},
                   {26, 1},
                   {93, 1},
                   {48, 1},
                   {52, 1},
                   {51, 1},
                   {101, 1},
                   {103, 1},
                   {131, 1},
                   {130, 1}}),
         {"start_scanner", "start_orvane", "stop_orvane", "setup_orvane", "start_obrenn", "setup_obrenn",
          "start_kestrin", "start_nss", "start_icapd", "use_pirrel_spamd", "use_pirrel_rspamd", "use_input_divert",
          "start_kerio_control", "start_kerio_connect", "start_talvid", "setup_talvid", "stop_talvid"}},
    };
    const names_t all{"use_mobile_mode",     "allow_report",       "start_scanner",       "start_orvane",
                      "stop_orvane",         "setup_orvane",       "start_obrenn",        "setup_obrenn",
                      "stop_obrenn",         "start_kestrin",      "start_nss",           "start_icapd",
                      "start_lotus",         "use_lotus_antispam", "use_pirrel_antispam", "use_pirrel_milter",
                      "use_pirrel_spamd",    "use_pirrel_rspamd",  "use_input_divert",    "start_kerio_control",
                      "start_kerio_connect", "start_talvid",       "setup_talvid",        "stop_talvid"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_manager_t manager;
        rights_holder_t holder(manager);
        holder.set_rights(c.table);
        ASSERT_EQ(manager.received.size(), 1u);
        const auto [set, granted] = fields_of(manager.received[0]);
        EXPECT_EQ(set, all);
        EXPECT_EQ(granted, c.granted);
        EXPECT_FALSE(manager.received[0].has_setup_scanner());
        EXPECT_TRUE(manager.received[0].setup_scanner());
    }
}

TEST(RightsHolder, LaterTableReplacesEveryField)
{
    recording_manager_t manager;
    rights_holder_t holder(manager);
    EXPECT_FALSE(holder.get_rights());
    holder.set_rights(table_of({{118, 1}, {131, 1}}));
    holder.set_rights(table_of({{94, 1}}));
    ASSERT_EQ(manager.received.size(), 2u);
    EXPECT_EQ(fields_of(manager.received[1]).second, names_t{"use_mobile_mode"});
    ASSERT_TRUE(holder.get_rights());
    EXPECT_EQ(fields_of(*holder.get_rights()).second, names_t{"use_mobile_mode"});
}

TEST(RightsHolder, TalvidChangesNeedGrantedRights)
{
    zv::Rights defaults;  // setup_talvid and stop_talvid read true, but nothing was granted
    zv::Rights granted;
    granted.set_setup_talvid(true);
    granted.set_stop_talvid(true);
    zv::Rights refused;
    refused.set_setup_talvid(false);
    refused.set_stop_talvid(false);

    EXPECT_FALSE(may_setup_talvid(nullptr));
    EXPECT_FALSE(may_stop_talvid(nullptr));
    EXPECT_FALSE(may_setup_talvid(&defaults));
    EXPECT_FALSE(may_stop_talvid(&defaults));
    EXPECT_FALSE(may_setup_talvid(&refused));
    EXPECT_FALSE(may_stop_talvid(&refused));
    EXPECT_TRUE(may_setup_talvid(&granted));
    EXPECT_TRUE(may_stop_talvid(&granted));
}

}  // namespace
