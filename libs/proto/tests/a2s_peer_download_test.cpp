// The update download against the management-server test peer over real
// loopback TCP: the peer answers the agent's ARQ_UPDATE with 200 MiB in
// SRS_UPDATE pieces and sends more only as the agent acknowledges them; the
// agent's shaper paces the acknowledgements (unlimited, and limited on the
// test clock), and a piece that arrives slowly brings an ALIVE notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "peer_stack.hpp"
#include "proto/a2s/status_commands.hpp"

using namespace peer_test;
namespace a2s = network::proto::a2s;

namespace {

constexpr uint64_t total = uint64_t(200) << 20;
constexpr uint32_t piece = 14336;  // two shaper chunks

// The download's bytes: byte o is (o / piece) % 256, as the peer sends them.
class checking_writer_t : public network::proto::body_writer_iface {
public:
    void write(const char* data, size_t length) override
    {
        while (length > 0) {
            const size_t run = std::min<uint64_t>(length, piece - offset % piece);
            const char expected = static_cast<char>((offset / piece) % 256);
            intact &= std::all_of(data, data + run, [expected](char c) { return c == expected; });
            data += run;
            length -= run;
            offset += run;
        }
    }
    uint64_t offset = 0;
    bool intact = true;
};

// Logged in, the agent asks for the file; the peer sends it, then STOP.
std::vector<std::string> download_script(uint64_t size)
{
    return {"session",
            "expect OFFLINEDONE %Z",
            "expect SFTPVFSLIST APPCTLDB REAL SYSINFO",
            "send ALIVE 4096 1000 report",
            "expect ~ARQ_UPDATE base",
            "download " + std::to_string(size) + " " + std::to_string(piece) + " 8",
            "send STOP",
            "expect-close 15"};
}

// Acknowledgements the shaper holds back.
unsigned queued_records(const network::proto::shaper::controller& shaper)
{
    unsigned n = 0;
    shaper.for_each_instance([&n](unsigned, unsigned, unsigned, unsigned records) { n += records; });
    return n;
}

// The agent's update download of `size` bytes into the checking writer.
struct download_stack_t : peer_stack_t {
    std::shared_ptr<checking_writer_t> writer = std::make_shared<checking_writer_t>();
    std::optional<bool> done;  // the download's outcome once released

    void start(server_peer_t& peer, uint64_t size)
    {
        connect(peer);
        ASSERT_TRUE(run_until([&] { return !connected.empty() || peer.finished(); })) << peer.trace();
        ASSERT_EQ(connected, std::vector<std::string>{"0 connected successfully"}) << peer.trace();
        client->send(a2s::commands::update_download(
            "base", size, 1, {}, nullptr, [this](bool ok) { done = ok; }, 0, 0, writer));
    }
};

}  // namespace

TEST(PeerDownload, TwoHundredMebibytesAtAnUnlimitedRate)
{
    server_peer_t peer(download_script(total), {"3.62", "AGENT,FL:VINTARO"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    download_stack_t s;
    s.start(peer, total);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.run_until([&] { return s.done.has_value() || peer.finished(); }, 300s)) << peer.trace();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("200 MiB in %.2f s of real time (%.1f MB/s)\n", seconds, total / seconds / 1e6);
    s.advance_until([&] { return peer.finished(); }, 250ms, 30s);
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_EQ(s.done, std::optional<bool>(true));
    EXPECT_EQ(s.writer->offset, total);
    EXPECT_TRUE(s.writer->intact);
    EXPECT_TRUE(s.violations.empty()) << s.violations.front();
}

// At 10 MB/s of the test clock the acknowledgements, and so the peer's
// pieces, follow the rate. The clock moves only while the shaper holds
// acknowledgements back and nothing arrives, so the data path never counts
// as time.
TEST(PeerDownload, TwoHundredMebibytesAtALimitedRate)
{
    constexpr uint64_t rate = 10'000'000;
    server_peer_t peer(download_script(total), {"3.62", "AGENT,COMP,FL:VINTARO"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    download_stack_t s;
    s.client->shaper()->set_bandwidths(std::make_shared<const bandwidths_t>(bandwidths_t{"", 0, rate, {}}));
    s.start(peer, total);
    ASSERT_TRUE(s.run_until([&] { return s.writer->offset > 0 || peer.finished(); })) << peer.trace();
    const auto first = runtime::timestamp_t::now();
    uint64_t seen = s.writer->offset;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!s.done.has_value() && !peer.finished() && std::chrono::steady_clock::now() < deadline) {
        s.run_until([&] { return s.writer->offset != seen || s.done.has_value(); }, 2ms);
        if (s.writer->offset == seen && queued_records(*s.client->shaper()) > 0)
            s.time.advance(10ms);
        seen = s.writer->offset;
    }
    const double seconds = double(runtime::timestamp_t::now().value - first.value) / runtime::time::ticks_per_second;
    ASSERT_EQ(s.done, std::optional<bool>(true)) << peer.trace();
    const double measured = (total - piece) / seconds;
    std::printf("200 MiB at %.0f B/s over %.2f s of the test clock\n", measured, seconds);
    EXPECT_GE(measured, 0.9 * rate) << seconds << " s of the test clock";
    EXPECT_LE(measured, 1.05 * rate) << seconds << " s of the test clock";
    s.advance_until([&] { return peer.finished(); }, 250ms, 30s);
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_EQ(s.writer->offset, total);
    EXPECT_TRUE(s.writer->intact);
}

// A piece whose second half is late: once the ALIVE period has passed on the
// test clock the agent tells the server that the transfer is alive.
TEST(PeerDownload, SlowPieceBringsAnAliveNotice)
{
    server_peer_t peer({"session", "expect OFFLINEDONE %Z", "expect SFTPVFSLIST APPCTLDB REAL SYSINFO",
                        "expect ~ARQ_UPDATE base", "body \\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00",
                        "split-body", "send SRS_UPDATE L", "expect ~ALIVE [0-9]+ [0-9]+ update", "rest",
                        "expect ACK_RANGE", "send STOP", "expect-close 15"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    download_stack_t s;
    s.start(peer, 8);
    const double took = s.advance_until([&] { return peer.finished(); }, 1s, 60s);
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_GE(took, 20.0);
    EXPECT_EQ(s.done, std::optional<bool>(true));
    EXPECT_EQ(s.writer->offset, 8u);
    EXPECT_TRUE(s.writer->intact);
}
