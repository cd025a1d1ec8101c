#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/deque.hpp>

#include "persisted_standins.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <typeinfo>

BOOST_CLASS_EXPORT_IMPLEMENT(begin_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(end_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(statistics_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(virus_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(log_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(qeskan_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(run_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(at_start_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(relative_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(every_n_mins_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(hourly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(daily_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(weekly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(monthly_job_t)

namespace {

template <class Base>
std::string save(const boost::intrusive_ptr<Base>& item)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << item;
    }
    return out.str();
}

template <class Base>
boost::intrusive_ptr<Base> load(const std::string& text)
{
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    boost::intrusive_ptr<Base> item;
    archive >> item;
    return item;
}

template <class Base, class Derived>
void check_round_trip(const char* key)
{
    boost::intrusive_ptr<Base> item(new Derived);
    item->data = std::string("of ") + key;
    const std::string text = save(item);
    EXPECT_NE(text.find(key), std::string::npos) << text;
    const auto back = load<Base>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(typeid(*back), typeid(Derived)) << key;
    EXPECT_EQ(back->data, item->data);
}

TEST(PersistedKeys, EveryClassTravelsUnderItsKey)
{
    check_round_trip<cmd_t, begin_cmd_t>("begin_cmd_t");
    check_round_trip<cmd_t, end_cmd_t>("end_cmd_t");
    check_round_trip<cmd_t, statistics_cmd_t>("statistics_cmd_t");
    check_round_trip<cmd_t, virus_cmd_t>("virus_cmd_t");
    check_round_trip<qe_task_t, log_task_t>("log_task_t");
    check_round_trip<qe_task_t, qeskan_task_t>("qeskan_task_t");
    check_round_trip<qe_task_t, run_task_t>("run_task_t");
    check_round_trip<job_t, at_start_job_t>("at_start_job_t");
    check_round_trip<job_t, relative_job_t>("relative_job_t");
    check_round_trip<job_t, every_n_mins_job_t>("every_n_mins_job_t");
    check_round_trip<job_t, hourly_job_t>("hourly_job_t");
    check_round_trip<job_t, daily_job_t>("daily_job_t");
    check_round_trip<job_t, weekly_job_t>("weekly_job_t");
    check_round_trip<job_t, monthly_job_t>("monthly_job_t");
}

TEST(PersistedKeys, KeysAreTheClassNames)
{
    namespace bs = boost::serialization;
    const char* const registered[] = {
        bs::guid<log_task_t>(),     bs::guid<qeskan_task_t>(), bs::guid<run_task_t>(),   bs::guid<at_start_job_t>(),
        bs::guid<relative_job_t>(), bs::guid<every_n_mins_job_t>(), bs::guid<hourly_job_t>(), bs::guid<daily_job_t>(),
        bs::guid<weekly_job_t>(),   bs::guid<monthly_job_t>(),
    };
    ASSERT_EQ(std::size(registered), std::size(persisted_keys::schedule));
    for (size_t i = 0; i < std::size(registered); ++i)
        EXPECT_STREQ(registered[i], persisted_keys::schedule[i]);
    const char* const commands[] = {bs::guid<begin_cmd_t>(), bs::guid<end_cmd_t>(), bs::guid<statistics_cmd_t>(),
                                    bs::guid<virus_cmd_t>()};
    for (size_t i = 0; i < std::size(commands); ++i)
        EXPECT_STREQ(commands[i], persisted_keys::command_queue[i]);
    EXPECT_EQ(bs::guid<jobx_cmd_t>(), nullptr);
}

TEST(PersistedKeys, QueueKeepsOrderAndClasses)
{
    std::deque<boost::intrusive_ptr<cmd_t>> queue = {new begin_cmd_t, new statistics_cmd_t, new virus_cmd_t,
                                                     new virus_cmd_t, new end_cmd_t};
    for (size_t i = 0; i < queue.size(); ++i)
        queue[i]->data = "command " + std::to_string(i);
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << queue;
    }
    std::deque<boost::intrusive_ptr<cmd_t>> back;
    {
        std::istringstream in(out.str());
        boost::archive::text_iarchive archive(in);
        archive >> back;
    }
    ASSERT_EQ(back.size(), queue.size());
    for (size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(typeid(*back[i]), typeid(*queue[i])) << i;
        EXPECT_EQ(back[i]->data, queue[i]->data);
    }
}

TEST(PersistedKeys, UnknownKeyFailsToLoad)
{
    boost::intrusive_ptr<job_t> job(new hourly_job_t);
    std::string text = save(job);
    const size_t at = text.find("hourly_job_t");
    ASSERT_NE(at, std::string::npos);
    // The key is written with its length: "12 hourly_job_t" becomes "10 hourly_job".
    const size_t length_at = text.rfind("12 ", at);
    ASSERT_NE(length_at, std::string::npos);
    text.replace(length_at, at + 12 - length_at, "10 hourly_job");
    EXPECT_THROW(load<job_t>(text), boost::archive::archive_exception);
}

TEST(PersistedKeys, UnregisteredCommandCannotBeSaved)
{
    boost::intrusive_ptr<cmd_t> command(new jobx_cmd_t);
    EXPECT_THROW(save(command), boost::archive::archive_exception);
}

}  // namespace
