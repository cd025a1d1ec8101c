// The server search on the test clock against plain sockets on loopback that
// count requests and answer as servers, agents or other servers would.
#include "network/discovery/explorer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "log_capture.hpp"
#include "network/start/statics.hpp"
#include "network/timers/manual_time.hpp"
#include "raised.hpp"
#include "udp_peer.hpp"

namespace asio = boost::asio;
using namespace network::discovery;
using udp_endpoint = asio::ip::udp::endpoint;

namespace {

constexpr int64_t second = runtime::time::ticks_per_second;

using peer_t = udp_peer_t;

struct search_log {
    std::vector<std::string> records;  // names of the records, "end" for the end
    boost::system::error_code end_error;
    explorer_callback callback()
    {
        return [this](const std::optional<explorer::record>& r, const boost::system::error_code& ec,
                      const std::shared_ptr<explorer>&) {
            if (r) {
                records.push_back(r->name);
                last = *r;
            } else {
                records.push_back("end");
                end_error = ec;
            }
        };
    }
    bool ended() const { return !records.empty() && records.back() == "end"; }
    explorer::record last;
};

explorer_settings settings(bool first, const std::string& name = "")
{
    return {second, 3, name, 1, first};
}


// Lets the handlers already queued (the cancelled timer's) run.
void settle(asio::io_context& io)
{
    network::timers::run_until(io, [] { return false; }, std::chrono::milliseconds(20));
}

class Explorer : public ::testing::Test {
protected:
    void SetUp() override { cache::clear(); }
    void TearDown() override { cache::clear(); }
    network::timers::manual_time time;
    asio::io_context io;
    peer_t server{io};
};

}  // namespace

TEST_F(Explorer, RetriesThenEndsAndCachesTheEmptyResult)
{
    log_capture log("Discovery:TRACE");
    search_log result;
    auto search = make_explorer(io.get_executor(), server.endpoint(), settings(false), result.callback());
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(network::timers::run_until(io, [&] { return server.requests() == n; })) << n;
        EXPECT_TRUE(result.records.empty());
        time.advance(second);
    }
    ASSERT_TRUE(network::timers::run_until(io, [&] { return result.ended(); }));
    EXPECT_EQ(result.records, std::vector<std::string>{"end"});
    EXPECT_FALSE(result.end_error);
    const auto sends = log.containing("Send request to @127.0.0.1:");
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_NE(sends[0].find(", 2 attemps left"), std::string::npos) << sends[0];
    EXPECT_NE(sends[1].find(", 1 attemps left"), std::string::npos);
    EXPECT_NE(sends[2].find(", 0 attemps left"), std::string::npos);
    EXPECT_EQ(server.requests(), 3);

    // Within 10 s the same search is answered from the cache, through the strand.
    time.advance(9 * second);
    search_log cached;
    auto again = make_explorer(io.get_executor(), server.endpoint(), settings(false), cached.callback());
    EXPECT_TRUE(cached.records.empty());  // never from inside make_explorer
    ASSERT_TRUE(network::timers::run_until(io, [&] { return cached.ended(); }));
    EXPECT_EQ(cached.records, std::vector<std::string>{"end"});
    EXPECT_EQ(server.requests(), 3);
    // Other settings are another key; past the lifetime the search asks again.
    time.advance(second);
    search_log fresh;
    auto third = make_explorer(io.get_executor(), server.endpoint(), settings(false), fresh.callback());
    ASSERT_TRUE(network::timers::run_until(io, [&] { return server.requests() == 4; }));
}

TEST_F(Explorer, FirstServerEndsTheSearchAndIsCached)
{
    peer_t agent(io), other(io);
    search_log result;
    auto search = make_explorer(io.get_executor(), server.endpoint(), settings(true), result.callback());
    ASSERT_TRUE(network::timers::run_until(io, [&] { return server.requests() == 1; }));
    // An agent's answer (0x00 0x01) is ignored, from whichever socket it comes.
    agent.last = server.last;
    agent.answer(std::string("\x00\x01" "agent", 7));
    server.answer("srv-a");
    ASSERT_TRUE(network::timers::run_until(io, [&] { return result.ended(); }));
    EXPECT_EQ(result.records, (std::vector<std::string>{"srv-a", "end"}));
    const auto& tcp = std::get<asio::ip::tcp::endpoint>(result.last.endpoint);
    EXPECT_EQ(tcp.address(), server.endpoint().address());
    EXPECT_EQ(tcp.port(), server.endpoint().port());
    EXPECT_EQ(result.last.rtt, 0);  // the test clock stood still
    EXPECT_EQ(server.requests(), 1);
    settle(io);

    time.advance(179 * second);
    search_log cached;
    auto again = make_explorer(io.get_executor(), server.endpoint(), settings(true), cached.callback());
    ASSERT_TRUE(network::timers::run_until(io, [&] { return cached.ended(); }));
    EXPECT_EQ(cached.records, (std::vector<std::string>{"srv-a", "end"}));
    EXPECT_EQ(server.requests(), 1);
    log_capture log("ALL:DEBUG3");
    cache::dump(runtime::logging::is_logged(runtime::logging::SS_DISCOEXPL, runtime::logging::LL_ERROR));
    const auto lines = log.containing("");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Total 1 entry in discovery explorer cache");
    EXPECT_NE(lines[1].find("(name='' timeout=01.000 retries=3 ttl=1 first=yes) expiring "), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("    name 'srv-a', RTT 00.000, address tcp://127.0.0.1:", 0), 0u) << lines[2];
}

// The discovery layer drops its handle in the callback: the result is cached
// all the same.
TEST_F(Explorer, FirstServerIsCachedWhenTheOwnerLetsGoInTheCallback)
{
    bool ended = false;
    std::shared_ptr<explorer> search;
    search = make_explorer(io.get_executor(), server.endpoint(), settings(true),
                           [&](const std::optional<explorer::record>& r, const boost::system::error_code&,
                               const std::shared_ptr<explorer>&) {
                               if (!r) {
                                   ended = true;
                                   search.reset();
                               }
                           });
    ASSERT_TRUE(network::timers::run_until(io, [&] { return server.requests() == 1; }));
    server.answer("srv-a");
    ASSERT_TRUE(network::timers::run_until(io, [&] { return ended; }));
    settle(io);

    search_log cached;
    auto again = make_explorer(io.get_executor(), server.endpoint(), settings(true), cached.callback());
    ASSERT_TRUE(network::timers::run_until(io, [&] { return cached.ended(); }));
    EXPECT_EQ(cached.records, (std::vector<std::string>{"srv-a", "end"}));
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(Explorer, NamedSearchIgnoresOtherServersAndRepeats)
{
    log_capture log("Discovery:TRACE");
    peer_t other(io);
    search_log result;
    auto search = make_explorer(io.get_executor(), server.endpoint(), settings(false, "alpha"), result.callback());
    ASSERT_TRUE(network::timers::run_until(io, [&] { return server.requests() == 1; }));
    other.last = server.last;
    other.answer("beta");
    server.answer(std::string("ALPHA\0extra", 11));
    server.answer("alpha");  // the same sender again
    ASSERT_TRUE(network::timers::run_until(io, [&] { return log.containing("Received answer").size() == 3; }));
    EXPECT_EQ(result.records, std::vector<std::string>{std::string("ALPHA\0extra", 11)});
    EXPECT_EQ(log.containing("Ignore this answer because of we find other server").size(), 1u);
    time.advance(second);
    ASSERT_TRUE(network::timers::run_until(io, [&] { return result.ended(); }));
    EXPECT_EQ(server.requests(), 1);  // a period with an answer ends the search
}

TEST_F(Explorer, SettingsChecksAndUnixTargets)
{
    const struct {
        explorer_settings s;
        const char* text;
    } cases[] = {
        {{second, 0, "", 1, false}, "retries count in settings cannot be zero"},
        {{0, 1, "", 1, false}, "timeout in settings cannot be zero"},
        {{second, 1, "", 0, false}, "ttl in settings cannot be zero"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raised<exceptions_namespace::BUG_exception::shell>(
                      [&] { make_explorer(io.get_executor(), server.endpoint(), c.s, {}); }),
                  c.text);
    EXPECT_EQ(server.requests(), 0);
    log_capture log("Discovery:INFO");
    bool called = false;
    auto fake = make_explorer(io.get_executor(), asio::local::datagram_protocol::endpoint("/tmp/zrvcsd"),
                              settings(false), [&](auto&&...) { called = true; });
    settle(io);
    EXPECT_FALSE(called);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"udx:///tmp/zrvcsd: discovery on unix domain sockets disabled"});
    EXPECT_LT(settings(false), settings(true));
    EXPECT_LT(settings(false, "a"), settings(false, "b"));
}

TEST(ExplorerAnswers, Classification)
{
    EXPECT_EQ(detail::classify_answer("\x00\x01", 2, ""), 1);
    EXPECT_EQ(detail::classify_answer("\x00\x00x", 3, "x"), 1);
    EXPECT_EQ(detail::classify_answer("\x00", 1, ""), 0);  // one zero byte is a server answer
    EXPECT_EQ(detail::classify_answer("\x00\x02", 2, ""), 0);
    EXPECT_EQ(detail::classify_answer("Alpha", 5, "alpha"), 0);
    EXPECT_EQ(detail::classify_answer("beta", 4, "alpha"), 2);
}
