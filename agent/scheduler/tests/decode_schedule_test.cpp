#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <sstream>
#include <string>

#include "agent/scheduler/scheduler.hpp"
#include "runtime/errors/exceptions.hpp"

namespace {

// "id/section/key=n:5" per value, in map order; or the failure's text.
std::string decoded(const std::string& text)
{
    schedule_items_t items;
    try {
        scheduler_t::decode_schedule(text, items);
    } catch (const std::exception& e) {
        return std::string("! ") + e.what();
    }
    std::ostringstream out;
    for (const auto& [id, item] : items)
        for (const auto& [section, keys] : item)
            for (const auto& [key, value] : keys) {
                out << id << "/" << section << "/" << key << "=";
                if (const auto* n = boost::get<uint32_t>(&value))
                    out << "n:" << *n;
                else if (const auto* t = boost::get<std::string>(&value))
                    out << "t:[" << *t << "]";
                else
                    out << "b:" << boost::get<bool>(value);
                out << ";";
            }
    return out.str();
}

const std::string lexical = "! bad lexical cast: source type value could not be interpreted as target";

std::string record(const std::string& text_field, const std::string& type = "0")
{
    return "1 Action Log 7 " + type + " " + text_field + " 0";
}

TEST(DecodeSchedule, Table)
{
    const struct {
        std::string text, expected;
    } cases[] = {
        {"0", ""},
        {"0 ", "! invalid number of tokens"},
        {"", "! empty schedule"},
        {" ", lexical},
        {"x", lexical},
        {"1 Job State 7 1 %Z 5", "7/Job/State=n:5;"},
        {"1 Job State 7 3 %Z 5", "7/Job/State=n:5;"},
        {"1 Job State 7 4 ignored 5", "7/Job/State=n:5;"},
        {"1 Job State 7 1 %Z +5", "7/Job/State=n:5;"},
        {"1 Job State 7 1 %Z -1", "7/Job/State=n:4294967295;"},
        {"1 Job State 7 1 %Z 4294967295", "7/Job/State=n:4294967295;"},
        {"1 Job State 7 1 %Z 4294967296", lexical},
        {"1 Job State 7 1 %Z 5x", lexical},
        {"1 Job State 7 1 %Z ", lexical},
        {"1 Job State 7 1 %Z -", lexical},
        {"1 Time UseUTC 7 2 %Z 1", "7/Time/UseUTC=b:1;"},
        {"1 Time UseUTC 7 2 %Z 0", "7/Time/UseUTC=b:0;"},
        {"1 Time UseUTC 7 2 %Z yes", "! bool format unrecognized: yes"},
        {"1 Time UseUTC 7 5 %Z 1", "! format unrecognized: 5"},
        {record("a%Sb%P%41%4a"), "7/Action/Log=t:[a b%AJ];"},
        {record("%Z"), "7/Action/Log=t:[];"},
        {record(""), "7/Action/Log=t:[];"},
        {record("%R%N%T%L%M"), "7/Action/Log=t:[\r\n\t\r\n, ];"},
        {record("ab%4G"), "! invalid quoted string \"ab%4G\" at 5"},
        {record("x%Zz"), "! invalid quoted string \"x%Zz\" at 4"},
        {record("x%Z"), "! single char after %: \"x%Z\""},
        {record("ab%"), "! single % at end: \"ab%\""},
        {record("%sx"), "! invalid quoted string \"%sx\" at 3"},
        {record("tab\there"), "7/Action/Log=t:[tab\there];"},
        // The number field of a text record is not read.
        {"1 Action Log 7 0 a junk", "7/Action/Log=t:[a];"},
        {"-1", "! invalid number of tokens"},
        // 6 * N + 1 exceeds 32 bits.
        {"715827883 a b c d e f", "! invalid number of tokens"},
        {"2 Job State 7 1 %Z 5", "! invalid number of tokens"},
        {"1 Job State 7 1 %Z 5 extra", "! invalid number of tokens"},
        // The last of repeated records wins; items are ordered by id.
        {"2 Job State 7 1 %Z 5 Job State 7 1 %Z 1", "7/Job/State=n:1;"},
        {"3 Job State 9 1 %Z 1 Action Name 10 0 n %Z Job State 7 1 %Z 5",
         "10/Action/Name=t:[n];7/Job/State=n:5;9/Job/State=n:1;"},
        // Sections and keys are taken verbatim, also when empty.
        {"1   7 1 %Z 3", "7//=n:3;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.text), c.expected) << "text: [" << c.text << "]";
}

TEST(DecodeSchedule, FailuresHaveTheirKinds)
{
    schedule_items_t items;
    EXPECT_THROW(scheduler_t::decode_schedule("x", items), boost::bad_lexical_cast);
    EXPECT_THROW(scheduler_t::decode_schedule("1 Job State 7 1 %Z q", items), boost::bad_lexical_cast);
    EXPECT_THROW(scheduler_t::decode_schedule("", items), std::runtime_error);
    EXPECT_THROW(scheduler_t::decode_schedule(record("ab%"), items), exceptions::impl::exception::shell);
}

TEST(DecodeSchedule, ClearsTheMapFirst)
{
    schedule_items_t items;
    scheduler_t::decode_schedule("1 Job State 7 1 %Z 5", items);
    ASSERT_EQ(items.size(), 1u);
    scheduler_t::decode_schedule("0", items);
    EXPECT_TRUE(items.empty());
    // A failure leaves what was stored before the failing record.
    EXPECT_ANY_THROW(scheduler_t::decode_schedule("2 Job State 7 1 %Z 5 Job State 8 9 %Z 5", items));
    EXPECT_EQ(items.size(), 1u);
}

TEST(DecodeSchedule, WrongTypeIsBadGet)
{
    schedule_items_t items;
    scheduler_t::decode_schedule("1 Job State 7 0 five 0", items);
    const auto& job = items.at("7").at("Job");
    try {
        get_value<uint32_t>(job, "State");
        FAIL();
    } catch (const boost::bad_get& e) {
        EXPECT_STREQ(e.what(), "boost::bad_get: failed value get using boost::get");
    }
    try {
        find_value(job, "Class");
        FAIL();
    } catch (const not_found_t& e) {
        EXPECT_STREQ(e.what(), "cannot find item \"Class\"");
    }
}

}  // namespace
