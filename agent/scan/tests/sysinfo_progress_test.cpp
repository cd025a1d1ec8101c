// The support-report progress pipe: a forked writer plays the script's side
// of descriptor 3, sending what the test gives it in writes of their own.

#include "agent/scan/sysinfo_progress.hpp"

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "scan_fixture.hpp"
#include "network/timers/manual_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The child gets the channel's descriptor 3 as the script would and copies
// each piece that arrives on its control pipe to it, one write per piece.
class writer_t {
public:
    explicit writer_t(qe::scan::sysinfo::progress_channel_t& channel)
    {
        int control[2];
        EXPECT_EQ(::pipe(control), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            channel.setup_child();
            char buffer[256];
            ssize_t n;
            while ((n = ::read(control[0], buffer, sizeof buffer)) > 0)
                if (::write(qe::scan::sysinfo::progress_fd, buffer, size_t(n)) != n)
                    ::_exit(2);
            ::_exit(0);
        }
        ::close(control[0]);
        control_ = control[1];
        channel.close_write_end();
    }
    ~writer_t() { finish(); }

    void send(const std::string& text) { EXPECT_EQ(::write(control_, text.data(), text.size()), ssize_t(text.size())); }
    void finish()
    {
        if (control_ >= 0)
            ::close(control_);
        control_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
};

struct progress_fixture_t {
    progress_fixture_t()
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
    }
    // Lets the channel read what has been written, without time passing.
    void settle() { network::timers::run_until(io, [] { return false; }, 40ms); }
    bool wait_for(size_t count)
    {
        return network::timers::run_until(io, [&] { return values.size() >= count; });
    }
    std::vector<std::string> errors() const { return lines_with(*sink, "Error: "); }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    network::timers::manual_time clock;
    boost::asio::io_context io;
    std::vector<int> values;
    std::unique_ptr<qe::scan::sysinfo::progress_channel_t> channel =
        std::make_unique<qe::scan::sysinfo::progress_channel_t>(io, [this](int v) { values.push_back(v); });
};

TEST(sysinfo_progress, one_value_per_window_the_latest_kept)
{
    progress_fixture_t f;
    ASSERT_TRUE(f.channel->enabled());
    writer_t writer(*f.channel);

    writer.send("40\n");
    ASSERT_TRUE(f.wait_for(1));
    writer.send("41\n");
    f.settle();
    writer.send("42\n");
    f.settle();
    EXPECT_EQ(f.values, std::vector<int>({40}));

    f.clock.advance(4900ms);
    f.settle();
    EXPECT_EQ(f.values, std::vector<int>({40}));
    f.clock.advance(100ms);
    ASSERT_TRUE(f.wait_for(2));
    EXPECT_EQ(f.values, std::vector<int>({40, 42}));

    // The window after the forwarded 42 ends empty: the next value goes at once.
    f.clock.advance(5s);
    f.settle();
    writer.send("100\n");
    ASSERT_TRUE(f.wait_for(3));
    EXPECT_EQ(f.values, std::vector<int>({40, 42, 100}));
    EXPECT_TRUE(f.channel->hundred_sent());
    EXPECT_TRUE(f.errors().empty());
}

TEST(sysinfo_progress, a_value_kept_at_destruction_is_dropped)
{
    progress_fixture_t f;
    writer_t writer(*f.channel);
    writer.send("30\n");
    ASSERT_TRUE(f.wait_for(1));
    writer.send("100\n");
    f.settle();
    writer.finish();
    f.settle();
    EXPECT_FALSE(f.channel->hundred_sent());
    f.channel.reset();
    f.clock.advance(10s);
    f.settle();
    EXPECT_EQ(f.values, std::vector<int>({30}));
}

TEST(sysinfo_progress, line_texts)
{
    const std::size_t limit = qe::scan::sysinfo::progress_line_limit;
    const std::string too_long(70, '7');
    // Over-long lines whose tail past the limit would read as a line of its own.
    const std::string long_67 = std::string(64, 'x') + "77\n";
    const std::string long_200 = std::string(192, 'x') + "x100\n" + "\n\n\n";
    const std::string huge(60000, '5');
    struct case_t {
        std::string written;
        std::vector<int> forwarded;
        std::string invalid;  // the line logged as invalid, or empty
    } cases[] = {
        {"100\n", {100}, ""},
        {"7\n", {7}, ""},
        {"007\n", {7}, ""},
        {"+50\n", {50}, ""},
        {"-0\n", {0}, ""},
        {"10\n20\n30\n", {10}, ""},  // one read: the rest of it is dropped
        {"50", {}, ""},              // no line end before the end of input
        {"50\r\n", {}, "50\r\n"},
        {"0100\n", {}, "0100\n"},
        {"101\n", {}, "101\n"},
        {"-1\n", {}, "-1\n"},
        {"1000\n", {}, "1000\n"},
        {"50%\n", {}, "50%\n"},
        {" 50\n", {}, " 50\n"},
        {"\n", {}, "\n"},
        {too_long + "\n", {}, too_long.substr(0, limit)},
        {long_67, {}, long_67.substr(0, limit)},
        {long_200, {}, long_200.substr(0, limit)},
        {huge + "\n", {}, huge.substr(0, limit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written.substr(0, 80));
        progress_fixture_t f;
        {
            writer_t writer(*f.channel);
            writer.send(c.written);
            f.settle();
        }
        f.settle();
        EXPECT_EQ(f.values, c.forwarded);
        const auto errors = f.errors();
        if (c.invalid.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            // One invalid line, logged once: nothing of it is a line of its own.
            ASSERT_EQ(errors.size(), 1u);
            // The log ends the line itself: the line's own end is not shown.
            const std::string shown = c.invalid.substr(0, c.invalid.find_last_not_of("\r\n") + 1);
            EXPECT_EQ(errors.front(), "Error: Sysinfo invalid progress received: " + shown);
        }
    }
}

TEST(sysinfo_progress, invalid_lines_after_the_first_are_counted_once_a_second)
{
    progress_fixture_t f;
    writer_t writer(*f.channel);
    const auto send_invalid = [&](int count) {
        for (int i = 0; i < count; ++i) {
            writer.send("bad\n");
            f.settle();
        }
    };
    send_invalid(5);
    EXPECT_EQ(f.errors(), std::vector<std::string>({"Error: Sysinfo invalid progress received: bad"}));

    f.clock.advance(1s);
    f.settle();
    send_invalid(2);
    f.clock.advance(1s);
    f.settle();
    // A quiet second ends the counting: the next invalid line is logged again.
    f.clock.advance(1s);
    f.settle();
    send_invalid(1);
    EXPECT_EQ(f.errors(), std::vector<std::string>({"Error: Sysinfo invalid progress received: bad",
                                                    "Error: 4 invalid progress lines dropped",
                                                    "Error: 2 invalid progress lines dropped",
                                                    "Error: Sysinfo invalid progress received: bad"}));
    // A count not yet logged is logged when the channel goes.
    send_invalid(3);
    writer.finish();
    f.channel.reset();
    EXPECT_EQ(f.errors().back(), "Error: 3 invalid progress lines dropped");
}

TEST(sysinfo_progress, reading_goes_on_after_an_invalid_line)
{
    // Pieces written one read apart: an invalid line, or an over-long one
    // whose end arrives in reads of its own, then a valid line, in a read of
    // its own or in the same read as what comes before it.
    const std::vector<std::string> cases[] = {
        {"abc\n", "60\n"},
        {std::string(130, '1'), "2\n", "60\n"},
        {"abc\n60\n"},
        {std::string(130, '1'), "2\n60\n"},
    };
    for (const auto& pieces : cases) {
        SCOPED_TRACE(pieces.front().substr(0, 10) + " in " + std::to_string(pieces.size()));
        progress_fixture_t f;
        writer_t writer(*f.channel);
        for (const auto& piece : pieces) {
            writer.send(piece);
            f.settle();
        }
        ASSERT_TRUE(f.wait_for(1));
        EXPECT_EQ(f.values, std::vector<int>({60}));
        EXPECT_EQ(f.errors().size(), 1u);
    }
}

// Two valid lines in one read: the second waits for the next window.
TEST(sysinfo_progress, lines_that_arrive_together_are_each_read)
{
    progress_fixture_t f;
    writer_t writer(*f.channel);
    writer.send("40\n41\n");
    ASSERT_TRUE(f.wait_for(1));
    f.clock.advance(5s);
    ASSERT_TRUE(f.wait_for(2));
    EXPECT_EQ(f.values, std::vector<int>({40, 41}));
}

TEST(sysinfo_progress, script_environment)
{
    ::setenv("COM_ZARVO_PROGRESS_FD", "9", 1);
    ::setenv("COM_ZARVO_MONITOR", "5", 1);
    ::setenv("SYSINFO_TEST_KEPT", "yes", 1);
    const auto environment = qe::scan::sysinfo::make_script_environment();
    ::unsetenv("COM_ZARVO_PROGRESS_FD");
    ::unsetenv("COM_ZARVO_MONITOR");
    ::unsetenv("SYSINFO_TEST_KEPT");
    int progress = 0, kept = 0;
    for (const auto& entry : environment) {
        progress += entry.rfind("COM_ZARVO_PROGRESS_FD=", 0) == 0;
        kept += entry == "SYSINFO_TEST_KEPT=yes";
        EXPECT_NE(entry.rfind("COM_ZARVO_MONITOR=", 0), 0u);
    }
    EXPECT_EQ(progress, 1);
    EXPECT_EQ(kept, 1);
    EXPECT_NE(std::find(environment.begin(), environment.end(), "COM_ZARVO_PROGRESS_FD=3"), environment.end());
}

}  // namespace
