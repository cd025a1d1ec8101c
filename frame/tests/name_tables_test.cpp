#include "frame/app/component_names.hpp"
#include "frame/app/rights_names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ComponentNames, RowsInTableOrder)
{
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "Korvel"},   {3, "Lumbra"},   {200, "Amblet"}, {201, "Harven"},  {203, "Sollet"},  {205, "Brevan"},
        {100, "Ebbrin"}, {102, "Yastrel"}, {103, "Pellun"}, {1, "Root"},      {4, "Update"},    {6, "Sarvel"},
        {7, "HTTPD"},    {8, "SNMPD"},    {20, "ClamD"},   {21, "ICAPD"},    {40, "Kestrin"},  {41, "Obrenn"},
        {42, "Pirrel"},  {50, "Yarrel"},  {43, "Rendaw"},  {202, "NSS"},     {5, "QEAgent"},   {52, "Talvid"},
        {9, "Ulvane"},   {10, "Tarquel"}, {44, "Antispam"}, {45, "Tamsel"},  {46, "Corbine"},  {104, "Zindra"},
        {206, "Session"}, {500, "Dellow"},
    };
    ASSERT_EQ(component_names.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(component_names[i].first, expected[i].first) << "row " << i + 1;
        EXPECT_EQ(component_names[i].second, expected[i].second) << "row " << i + 1;
    }
}

TEST(ComponentNames, LookupsBothWays)
{
    for (const auto& [id, name] : component_names) {
        std::string found_name;
        zv::Application found_id = zv::APP_DELLOW;
        ASSERT_TRUE(qe::utils::get_component_name(id, found_name));
        EXPECT_EQ(found_name, name);
        ASSERT_TRUE(qe::utils::get_component_id(name, found_id));
        EXPECT_EQ(found_id, id);
    }
    std::string name;
    ASSERT_TRUE(qe::utils::get_component_name(zv::APP_CONFIGD, name));
    EXPECT_EQ(name, "Root");
}

TEST(ComponentNames, UnknownIdsAndNamesAreNotFound)
{
    for (zv::Application id : {zv::APP_LOTUS, zv::APP_GENERIC, zv::APP_COMMAND_LINE_TOOL, zv::APP_QESKAN}) {
        std::string name = "kept";
        EXPECT_FALSE(qe::utils::get_component_name(id, name)) << id;
        EXPECT_EQ(name, "kept");
    }
    for (const char* name : {"root", "Root ", "ROOT", "", "icapd", "Lotus", "ConfigD"}) {
        zv::Application id = zv::APP_DELLOW;
        EXPECT_FALSE(qe::utils::get_component_id(name, id)) << '"' << name << '"';
        EXPECT_EQ(id, zv::APP_DELLOW);
    }
}

TEST(RightsNames, TableHoldsEveryKnownRightOnly)
{
    EXPECT_EQ(rights::values::names.size(), 117u);
    const std::set<uint32_t> missing = {3, 6, 14, 25, 32, 33, 34, 35, 36, 45, 46, 79, 81, 84, 123};
    for (uint32_t number = 0; number <= 140; ++number) {
        const bool known = number >= 1 && number <= 132 && !missing.count(number);
        EXPECT_EQ(rights::values::names.find(number) != nullptr, known) << number;
    }
}

TEST(RightsNames, NamesAndNumberForms)
{
    const struct {
        uint32_t number;
        const char* text;
    } cases[] = {
        {1, "run_scanner"},
        {12, "obsolete_rights_change_local_policy"},
        {63, "linux_pirrel_local_wmi"},
        {132, "run_mesh_client"},
        {3, "#3"},
        {0, "#0"},
        {133, "#133"},
        {4294967295u, "#4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rights::values::name_of(c.number), c.text) << c.number;
}

TEST(RightsNames, InsertKeepsTheFirstName)
{
    rights::values::names_t names;
    names.insert(1, "other");
    names.insert(3, "third");
    names.insert(3, "again");
    EXPECT_EQ(std::string(names.find(1)->ptr, names.find(1)->len), "run_scanner");
    EXPECT_EQ(std::string(names.find(3)->ptr, names.find(3)->len), "third");
    EXPECT_EQ(names.size(), 118u);
}

TEST(RightsNames, LongestNameHas35Characters)
{
    size_t longest = 0;
    for (uint32_t number = 1; number <= 132; ++number)
        if (const auto* name = rights::values::names.find(number))
            longest = std::max<size_t>(longest, name->len);
    EXPECT_EQ(longest, 35u);
}

}  // namespace
