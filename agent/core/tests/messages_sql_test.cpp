#include "agent/core/messages_sql.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <vector>

#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

using qe::NotificationSorting;
using sql_t = qe_server_messages_sql_t;
using values_t = std::vector<sql_t::value_t>;

qe::Notification notification(const std::string& uuid, const std::string& server, std::uint64_t timestamp,
                              bool is_read = false, int type = 1, const std::string& station = "st")
{
    qe::Notification n;
    n.set_uuid(uuid);
    n.set_server(server);
    n.set_subject("subject of " + uuid);
    n.set_body("body of " + uuid);
    n.set_type(static_cast<qe::NotificationType>(type));
    n.set_timestamp(timestamp);
    n.set_station_id("id-" + station);
    n.set_station_name(station);
    n.set_station_ip("10.0.0.1");
    n.set_is_read(is_read);
    return n;
}

sql_t::sortings_t sorting(std::initializer_list<std::pair<NotificationSorting::Field, NotificationSorting::Order>> keys)
{
    sql_t::sortings_t out;
    for (const auto& [field, order] : keys) {
        auto* key = out.Add();
        key->set_field(field);
        key->set_order(order);
    }
    return out;
}

std::vector<std::string> strings(const sql_t::strings_t& in) { return {in.begin(), in.end()}; }

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

constexpr auto ASC = NotificationSorting::SORT_ASCENDING;
constexpr auto DESC = NotificationSorting::SORT_DESCENDING;

TEST(MessagesSql, TheTableIsCreatedWithItsExactText)
{
    temp_dir_t dir;
    const std::string path = dir.path() + "/srv_messages.db";
    {
        sql_t sql(path);
    }
    // SQLite keeps the text without "IF NOT EXISTS " and the closing ';'.
    std::string expected = sql_t::create_table_text;
    expected.erase(expected.find("IF NOT EXISTS "), 14);
    expected.back() = '\n';
    EXPECT_EQ(shell_output("sqlite3 " + shell_quote(path) + " \"SELECT sql FROM sqlite_master WHERE name='messages'\""),
              expected);
}

TEST(MessagesSql, BuiltSelectTextsAndBindOrder)
{
    const auto after = notification("u-after", "srv", 1234, true, 3);
    qe::NotificationFilter empty;
    qe::NotificationFilter one_pair;
    one_pair.add_servers("a");
    one_pair.add_servers("b");
    qe::NotificationFilter full;
    full.add_servers("x' OR 1=1 --");
    full.add_stations("n1");
    full.add_stations("n2");
    full.add_types(qe::QE_ALERT_APPROVED_NEWBIE);
    full.add_types(qe::QE_ALERT_INFECTION);
    full.set_from_timestamp(100);
    full.set_to_timestamp(18446744073709551615u);
    const auto no_keys = sorting({});
    const auto by_time = sorting({{NotificationSorting::SORT_TIMESTAMP, DESC}});
    const auto read_then_time =
        sorting({{NotificationSorting::SORT_IS_READ, ASC}, {NotificationSorting::SORT_TIMESTAMP, DESC}});
    const auto three = sorting({{NotificationSorting::SORT_SERVER, ASC},
                                {NotificationSorting::SORT_TYPE, DESC},
                                {NotificationSorting::SORT_STATION_IP, ASC}});

    struct case_t {
        const char* name;
        const char* columns;
        const qe::NotificationFilter& filter;
        std::uint64_t limit;
        const sql_t::sortings_t* keys;
        const qe::Notification* after;
        std::string sql;
        values_t values;
    };
    const case_t cases[] = {
        {"plain load", "*", empty, 0, &no_keys, nullptr, "SELECT * FROM messages ORDER BY uuid ASC ;", {}},
        {"plain uuids", "uuid", empty, 0, nullptr, nullptr, "SELECT uuid FROM messages ;", {}},
        {"uuids ignore after", "uuid", empty, 0, nullptr, &after, "SELECT uuid FROM messages ;", {}},
        {"after without keys",
         "*",
         empty,
         0,
         &no_keys,
         &after,
         "SELECT * FROM messages WHERE ( ( uuid > ? )) ORDER BY uuid ASC ;",
         {"u-after"}},
        {"one key, page",
         "*",
         one_pair,
         20,
         &by_time,
         &after,
         "SELECT * FROM messages WHERE server in (?, ?) AND ( ( timestamp < ? ) OR ( timestamp = ? AND uuid > ? )) "
         "ORDER BY timestamp DESC , uuid ASC LIMIT 20 ;",
         {"a", "b", std::int64_t{1234}, std::int64_t{1234}, "u-after"}},
        {"two keys",
         "*",
         empty,
         0,
         &read_then_time,
         &after,
         "SELECT * FROM messages WHERE ( ( is_read > ? ) OR ( is_read = ? AND timestamp < ? ) OR "
         "( is_read = ? AND timestamp = ? AND uuid > ? )) ORDER BY is_read ASC , timestamp DESC , uuid ASC ;",
         {std::int64_t{1}, std::int64_t{1}, std::int64_t{1234}, std::int64_t{1}, std::int64_t{1234}, "u-after"}},
        {"three keys without after",
         "*",
         empty,
         5,
         &three,
         nullptr,
         "SELECT * FROM messages ORDER BY server ASC , type DESC , station_ip ASC , uuid ASC LIMIT 5 ;",
         {}},
        {"full filter",
         "uuid",
         full,
         0,
         nullptr,
         nullptr,
         "SELECT uuid FROM messages WHERE server in (?) AND station_name in (?, ?) AND type in (?, ?) AND "
         "timestamp >= 100 AND timestamp <= 18446744073709551615 ;",
         {"x' OR 1=1 --", "n1", "n2", std::int64_t{2}, std::int64_t{7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = sql_t::build_select(c.columns, c.filter, c.limit, c.keys, c.after);
        EXPECT_EQ(built.sql, c.sql);
        EXPECT_EQ(built.values, c.values);
    }
}

class MessagesSqlFile : public ::testing::Test {
protected:
    std::vector<std::string> uuids(const sql_t::notifications_t& rows)
    {
        std::vector<std::string> out;
        for (const auto& n : rows)
            out.push_back(n.uuid());
        return out;
    }
    std::vector<std::string> sqlite3_lines(const std::string& query)
    {
        std::istringstream in(shell_output("sqlite3 " + shell_quote(path) + " \"" + query + "\""));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    temp_dir_t dir;
    std::string path = dir.path() + "/srv_messages.db";
    sql_t sql{path};
};

TEST_F(MessagesSqlFile, OperationsOnAFewRows)
{
    const auto big = notification("u1", "srv-a", 18446744073709551000u, false, 7, "alpha");
    sql.insert(big);
    sql.insert(notification("u2", "srv-b", 100, true, 2, "beta"));
    sql.insert(notification("u3", "srv-a", 200, false, 2, "beta"));
    // A second copy of a stored uuid changes nothing.
    sql.insert(notification("u2", "srv-z", 999, false));

    const auto all = sql.load_notifications({}, 0, sorting({}), boost::none);
    ASSERT_EQ(uuids(all), (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(all[0].SerializeAsString(), big.SerializeAsString());
    EXPECT_EQ(all[1].server(), "srv-b");

    auto sorted = [](sql_t::strings_t in) {
        auto v = strings(in);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(sql.load_servers()), (std::vector<std::string>{"srv-a", "srv-b"}));
    EXPECT_EQ(sorted(sql.load_stations()), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(sorted(sql.load_unread_uuids()), (std::vector<std::string>{"u1", "u3"}));

    qe::NotificationFilter filter;
    filter.add_stations("beta");
    filter.add_types(qe::QE_ALERT_APPROVED_NEWBIE);
    filter.set_to_timestamp(150);
    EXPECT_EQ(strings(sql.load_notification_uuids(filter)), std::vector<std::string>{"u2"});

    // Below the cutoff only: the row at 200 stays; the huge timestamp is
    // stored as its signed bit pattern and so counts as before.
    EXPECT_EQ(sorted(sql.load_uuids_before(200)), (std::vector<std::string>{"u1", "u2"}));
    sql.remove_before(200);
    EXPECT_EQ(strings(sql.load_notification_uuids({})), std::vector<std::string>{"u3"});

    sql.insert(notification("u4", "srv-a", 300));
    sql.mark_as_read("u3");
    EXPECT_EQ(strings(sql.load_unread_uuids()), std::vector<std::string>{"u4"});
    sql.mark_as_read_all();
    EXPECT_TRUE(sql.load_unread_uuids().empty());
    sql.remove("u3");
    EXPECT_EQ(strings(sql.load_notification_uuids({})), std::vector<std::string>{"u4"});
    sql.remove_all();
    EXPECT_TRUE(sql.load_notification_uuids({}).empty());
}

TEST_F(MessagesSqlFile, TransactionsCommitAndRollBack)
{
    sql.begin();
    sql.insert(notification("kept", "s", 1));
    sql.commit();
    sql.begin();
    sql.insert(notification("dropped", "s", 2));
    sql.rollback();
    EXPECT_EQ(strings(sql.load_notification_uuids({})), std::vector<std::string>{"kept"});
}

TEST_F(MessagesSqlFile, KeysetPagingMatchesTheOrderOfSqlite)
{
    // Few distinct values per column, so that ties are everywhere and only
    // the uuid breaks them.
    std::minstd_rand random(7);
    const char* const servers[] = {"srv-a", "srv-b", "Srv-c"};
    const char* const stations[] = {"alpha", "beta", "gamma", "delta"};
    sql.begin();
    for (int i = 0; i < 1000; ++i) {
        char uuid[16];
        std::snprintf(uuid, sizeof uuid, "%08x", static_cast<unsigned>(random()));
        auto n = notification(uuid, servers[random() % 3], 1000 + random() % 20, random() % 2, random() % 10,
                              stations[random() % 4]);
        n.set_subject("subject " + std::to_string(random() % 5));
        sql.insert(n);
    }
    sql.commit();

    struct case_t {
        sql_t::sortings_t keys;
        const char* order_by;
    };
    const case_t cases[] = {
        {sorting({{NotificationSorting::SORT_TIMESTAMP, DESC}}), "timestamp DESC"},
        {sorting({{NotificationSorting::SORT_IS_READ, ASC}, {NotificationSorting::SORT_SERVER, DESC}}),
         "is_read ASC, server DESC"},
        {sorting({{NotificationSorting::SORT_STATION_NAME, DESC},
                  {NotificationSorting::SORT_TYPE, ASC},
                  {NotificationSorting::SORT_SUBJECT, DESC}}),
         "station_name DESC, type ASC, subject DESC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order_by);
        std::vector<std::string> paged;
        boost::optional<qe::Notification> after;
        for (;;) {
            const auto page = sql.load_notifications({}, 37, c.keys, after);
            if (page.empty())
                break;
            ASSERT_LE(page.size(), 37);
            for (const auto& n : page)
                paged.push_back(n.uuid());
            after = *page.rbegin();
        }
        EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), 1000u);
        EXPECT_EQ(paged,
                  sqlite3_lines(std::string("SELECT uuid FROM messages ORDER BY ") + c.order_by + ", uuid ASC;"));
    }
}

TEST_F(MessagesSqlFile, CacheKeepsTheMostRecentlyUsedSelects)
{
    const auto keys = sorting({});
    const auto text_for = [&](std::uint64_t limit) { return sql_t::build_select("*", {}, limit, &keys, nullptr).sql; };
    for (std::uint64_t limit = 1; limit <= 64; ++limit)
        sql.load_notifications({}, limit, keys, boost::none);
    ASSERT_EQ(sql.cached_texts().size(), 64u);
    EXPECT_EQ(sql.cached_texts().front(), text_for(64));
    EXPECT_EQ(sql.cached_texts().back(), text_for(1));

    sql.load_notifications({}, 1, keys, boost::none);  // reuse: to the front
    EXPECT_EQ(sql.cached_texts().front(), text_for(1));
    EXPECT_EQ(sql.cached_texts().back(), text_for(2));

    sql.load_notifications({}, 65, keys, boost::none);  // evicts the least recently used
    const auto texts = sql.cached_texts();
    EXPECT_EQ(texts.size(), 64u);
    EXPECT_EQ(texts.front(), text_for(65));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text_for(2)), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text_for(1)), 1);
}

TEST_F(MessagesSqlFile, ASelectSqliteRefusesLeavesNoCacheEntry)
{
    sql.load_notification_uuids({});
    const auto before = sql.cached_texts();
    qe::NotificationFilter huge;
    for (int i = 0; i < 250001; ++i)  // one above the parameters Debian's SQLite allows
        huge.add_servers("s");
    try {
        sql.load_notification_uuids(huge);
        FAIL() << "no exception";
    } catch (const qe::sqlite::sqlite_error_t& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot prepare statement: ", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), SQLITE_ERROR);
    }
    EXPECT_EQ(sql.cached_texts(), before);
}

}  // namespace
