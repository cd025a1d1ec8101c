// The early queue, its replay and the exit flush depend on process-wide state
// that only moves forward, so each case runs in a freshly started child.
#include "frame/log/agent_log.hpp"

#include "frame/tests/recording_sink.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

// Ends the child with 0 when `got` equals `want`, else prints both and ends with 1.
[[noreturn]] void exit_checking(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got == want)
        std::_Exit(0);
    for (const auto& l : got)
        fprintf(stderr, "got: %s\n", l.c_str());
    for (const auto& l : want)
        fprintf(stderr, "want: %s\n", l.c_str());
    std::_Exit(1);
}

class AgentLog : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(AgentLog, QueuedMessagesReplayAtInstallFilteredByThresholdThen)
{
    EXPECT_EXIT(
        {
            cf_log_message(cf_log_t::Debug, "early debug");
            cf_log_message(cf_log_t::Warning, "early warning");
            cf_log_origin_message("scanner", 7, "gone");
            cf_log_message(cf_log_t::Info, "early info");
            if (cf_log_has_sink())
                std::_Exit(2);
            cf_log_level = cf_log_t::Warning;
            std::vector<std::string> pipe_lines;
            auto sink = std::make_shared<recording_sink_t>();
            sink->set_message_callback([&](std::string s) { pipe_lines.push_back("cb " + s); });
            sink->set_origin_callback([&](std::string s) { pipe_lines.push_back("ocb " + s); });
            cf_log_install(sink);
            cf_log_origin_message("scanner", 8, "later");
            auto got = sink->lines;
            got.insert(got.end(), pipe_lines.begin(), pipe_lines.end());
            got.push_back("opened " + std::to_string(sink->opened) + " has " + std::to_string(cf_log_has_sink()));
            exit_checking(got, {"Warning: early warning", "Error: scanner-7: gone", "origin scanner 8 later",
                                "cb Warning: early warning", "cb Error: scanner-7: gone",
                                "ocb [scanner-8] later", "opened 1 has 1"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentLog, SecondInstallReplaysNothingAndOpensOnlyTheNewSink)
{
    EXPECT_EXIT(
        {
            cf_log_message(cf_log_t::Error, "one");
            auto first = std::make_shared<recording_sink_t>();
            cf_log_install(first);
            cf_log_message(cf_log_t::Error, "two");
            auto second = std::make_shared<recording_sink_t>();
            cf_log_install(second);
            cf_log_install(nullptr);  // keeps `second`
            cf_log_message(cf_log_t::Error, "three");
            std::vector<std::string> got = first->lines;
            got.push_back("--");
            got.insert(got.end(), second->lines.begin(), second->lines.end());
            got.push_back(std::to_string(first->opened) + std::to_string(second->opened));
            exit_checking(got, {"Error: one", "Error: two", "--", "Error: three", "11"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentLog, ExitWithoutSinkFlushesQueueToStandardError)
{
    EXPECT_EXIT(
        {
            cf_log_message(cf_log_t::Notice, "QEAgent 1.2");
            cf_log_message(cf_log_t::Debug, "detail");
            cf_log_message(7, "odd level");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^Debug: Flushing log\\.\\.\\.\nNotice: QEAgent 1\\.2\nDebug: detail\nUnknown: odd level\n$");

    EXPECT_EXIT(
        {
            cf_log_message(cf_log_t::Debug, "hidden");
            cf_log_message(cf_log_t::Error, "shown");
            cf_log_level = cf_log_t::Notice;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Error: shown\n$");
}

TEST_F(AgentLog, FullQueueKeepsTheFirstMessagesAndSaysHowManyWereDropped)
{
    EXPECT_EXIT(
        {
            for (size_t i = 0; i < cf_log_queue_limit + 5; ++i)
                cf_log_message(cf_log_t::Info, std::to_string(i));
            auto sink = std::make_shared<recording_sink_t>();
            cf_log_install(sink);
            auto& l = sink->lines;
            exit_checking({l.size() == cf_log_queue_limit + 1 ? "size ok" : std::to_string(l.size()), l.front(),
                           l[cf_log_queue_limit - 1], l.back()},
                          {"size ok", "Info: 0", "Info: 9999", "Warning: Log queue full: 5 early messages dropped"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentLog, OutOfMemoryNoteWithoutSinkGoesToStandardError)
{
    EXPECT_EXIT(
        {
            cf_log_out_of_memory();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^Error: Not enough memory\n$");
}

// Below the threshold nothing is composed; at or above it the prefix, the
// text (given or composed) and the format all reach the sink.
TEST_F(AgentLog, CallsComposeOnlyWhatPassesTheThreshold)
{
    EXPECT_EXIT(
        {
            auto sink = std::make_shared<recording_sink_t>();
            cf_log_install(sink);
            cf_log_level = cf_log_t::Notice;
            int composed = 0;
            auto text = [&] {
                ++composed;
                return "composed " + std::to_string(composed);
            };
            const std::string given = "given";
            cf_log(cf_log_t::Info, text);
            cf_log(cf_log_t::Info, "[Pre] ", text);
            cf_logf(cf_log_t::Info, "hidden %d", 1);
            std::vector<std::string> got{"below " + std::to_string(composed)};
            cf_log(cf_log_t::Notice, text);
            cf_log(cf_log_t::Warning, "[Pre] ", text);
            cf_log(cf_log_t::Error, given);
            cf_log(cf_log_t::Error, "[Pre] ", given);
            cf_log(cf_log_t::Error, "[Pre] ", [] { return "literal"; });
            cf_logf(cf_log_t::Notice, "%s %d%%", "format", 42);
            got.insert(got.end(), sink->lines.begin(), sink->lines.end());
            exit_checking(got, {"below 0", "Notice: composed 1", "Warning: [Pre] composed 2", "Error: given",
                                "Error: [Pre] given", "Error: [Pre] literal", "Notice: format 42%"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AgentLogNames, LevelsNamesAndSettings)
{
    const struct {
        int level;
        const char* name;
    } names[] = {{0, "Debug"}, {1, "Info"}, {2, "Notice"}, {3, "Warning"}, {4, "Error"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto& c : names)
        EXPECT_STREQ(log_level_name(c.level), c.name) << c.level;

    const struct {
        const char* text;
        int level;
    } parsed[] = {{"Debug", 0}, {"Info", 1}, {"Notice", 2}, {"Warning", 3}, {"Error", 4}, {"debug", 4}, {"", 4}, {"Info ", 4}};
    for (const auto& c : parsed)
        EXPECT_EQ(log_level_parse(c.text), c.level) << c.text;

    const int settings[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
    for (const auto& c : settings)
        EXPECT_EQ(log_level_from_setting(c[0]), c[1]) << c[0];
}

namespace {
void ignore_signal(int) {}
}  // namespace

// A writer that a signal interrupts mid-line completes it, neither losing nor
// repeating bytes.
TEST(AgentLogWrite, InterruptedWritesAreCompleted)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: write returns EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // Reads slowly so the writer blocks on a full pipe and gets signalled.
        close(fds[1]);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
            if (got.size() % (64 * 4096) == 0)
                usleep(2000);
        }
        std::_Exit(got == data ? 0 : 1);
    }
    close(fds[0]);
    itimerval every{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &every, nullptr);
    log_write_all(fds[1], data.data(), data.size());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
