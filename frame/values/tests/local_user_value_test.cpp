#include "frame/values/local_user_value.hpp"

#include "value_test_support.hpp"

#include <boost/lexical_cast.hpp>

namespace {

TEST(LocalUserValue, ParseAndPrint)
{
    const struct {
        cf_lex_list_t list;
        const char* name;  // null: a user id
        int64_t uid;
        const char* printed;
    } cases[] = {
        {{"0"}, nullptr, 0, "0"},
        {{"1001"}, nullptr, 1001, "1001"},
        {{"9223372036854775807"}, nullptr, INT64_MAX, "9223372036854775807"},
        {{"daemon"}, "daemon", 0, "daemon"},
        {{"svc_agent2"}, "svc_agent2", 0, "svc_agent2"},
        {{"name:1001"}, "1001", 0, "name:1001"},
        {{"NAME:  007"}, "007", 0, "name:007"},
        {{"Name:\tbob"}, "bob", 0, "bob"},
        {{"name:name"}, "name", 0, "name"},
        {{"root", "1001"}, nullptr, 1001, "1001"},  // only the last counts
        {{"1001", "root"}, "root", 0, "root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.back());
        const zv::LocalUser user = parsed<zv::LocalUser>(c.list);
        EXPECT_EQ(user.has_name(), c.name != nullptr);
        EXPECT_EQ(user.has_uid(), c.name == nullptr);
        if (c.name)
            EXPECT_EQ(user.name(), c.name);
        else
            EXPECT_EQ(user.uid(), c.uid);
        EXPECT_EQ(cf_lex_print(user), cf_lex_list_t{c.printed});
        EXPECT_EQ(parsed<zv::LocalUser>(cf_lex_print(user)).SerializeAsString(), user.SerializeAsString());
    }
}

TEST(LocalUserValue, Failures)
{
    for (const char* text : {"a.b", "a-b", "a b", "", " 1", "name:", "name:a.b", "-1", "+1", "name: "})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::LocalUser>({text}); })) << '"' << text << '"';
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::LocalUser>({}); }));
    EXPECT_THROW(parsed<zv::LocalUser>({"9223372036854775808"}), boost::bad_lexical_cast);

    zv::LocalUser user;
    user.set_name("stale");
    cf_lex_cast(&user, {"42"});
    EXPECT_FALSE(user.has_name());  // cleared first
}

TEST(LocalUserValue, PrintPrefersTheName)
{
    zv::LocalUser user;
    EXPECT_EQ(cf_lex_print(user), cf_lex_list_t{""});
    user.set_uid(-5);
    EXPECT_EQ(cf_lex_print(user), cf_lex_list_t{"-5"});
    user.set_name("12");
    EXPECT_EQ(cf_lex_print(user), cf_lex_list_t{"name:12"});
}

}  // namespace
