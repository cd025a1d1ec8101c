#include "runtime/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/detail/log_registry.hpp"
#include "runtime/system/sysids.hpp"
#include "runtime/errors/errno_text.hpp"

using namespace runtime::logging;
using runtime::lstr_t;

namespace {

// 2024-07-31 09:30:05.42, read as local time with a zero bias.
const runtime::localtime_t sample_time(runtime::timestamp_t(6385801500542000000LL), 0);

class target_test : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
};

struct notice_t {
    unsigned kind;
    std::string text;
};

class recorder : public error::if_notify_t {
public:
    void notify(unsigned kind, const lstr_t& text) override
    {
        runtime::syncers::mutex::guard_t guard(lock);
        seen.push_back({kind, text.to_string()});
        if (repost_left > 0) {
            --repost_left;
            post_error("again", 9);
        }
    }
    std::vector<notice_t> notices()
    {
        runtime::syncers::mutex::guard_t guard(lock);
        return seen;
    }
    int repost_left = 0;

private:
    runtime::syncers::mutex lock{false};
    std::vector<notice_t> seen;
};

std::string pid_text()
{
    char text[8];
    std::snprintf(text, sizeof text, "%05u", runtime::utilities::sysids::pid() % 100000);
    return text;
}

}  // namespace

TEST(LineLayout, ExamplesByteForByte)
{
    logger::param runtime_record("text", 0, SS_RUNTIME * 16 + LL_INFO, sample_time);
    runtime_record.thread = "noname";
    EXPECT_EQ(runtime_record.format(true, true), "20240731.093005.42 inf [" + pid_text() + "] noname [Runtime] text");

    logger::param root_record("text", 0, SS_ALL * 16 + LL_ERROR, sample_time);
    root_record.thread = "log:1";
    EXPECT_EQ(root_record.format(false, true), "ERR [" + pid_text() + "] log:1  text");
    EXPECT_EQ(root_record.format(false, false), "text");
    // Built once per pair of switches.
    EXPECT_EQ(root_record.format(false, false).data(), root_record.line.data());
}

TEST(LineLayout, ThreadNamesNumbersAndInstances)
{
    logger::param record("x", 7, 0, sample_time);
    record.subsystem = "DNS";
    record.thread = "ab";
    EXPECT_EQ(record.format(false, true), "unk [" + pid_text() + "] ab     [DNS/7] x");
    logger::param longer("x", 0, SS_ALL * 16 + LL_CRIT, sample_time);
    longer.thread = "thirteen-char";
    EXPECT_EQ(longer.format(false, true), "FTL [" + pid_text() + "] thirteen-char x");

}

CHILD_TEST(LineLayout, InstanceNumbers)
{
    ASSERT_EQ(instance(), 1u);
    next_instance();
    logger::param second("x", 0, SS_ALL * 16 + LL_CRIT, sample_time);
    second.thread = "t";
    EXPECT_EQ(second.format(false, true), "FTL [" + pid_text() + " 02] t      x");
    while (instance() < 100)
        next_instance();
    logger::param hundredth("x", 0, SS_ALL * 16 + LL_CRIT, sample_time);
    hundredth.thread = "t";
    EXPECT_EQ(hundredth.format(false, true), "FTL [" + pid_text() + " 00] t      x");
}

TEST(LineLayout, InstanceNumbersInChild) { EXPECT_EQ(run_child("LineLayout.InstanceNumbers", {}).status, 0); }

TEST(LineLayout, ProcessField)
{
    struct {
        uint32_t pid, instance;
        const char* expected;
    } cases[] = {
        {1234, 1, "01234"}, {123456, 1, "23456"}, {1234, 2, "01234 02"}, {1234, 100, "01234 00"}, {7, 0, "00007"},
    };
    for (const auto& c : cases) {
        std::string field;
        runtime::logging::detail::append_process_field(field, c.pid, c.instance);
        EXPECT_EQ(field, c.expected);
    }
}

TEST_F(target_test, DescriptorTargetWritesBlocking)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    add_handle("", fds[1], false, false);
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    message(is_logged(SS_RUNTIME, LL_ERROR), "hello %d", 1);
    char buffer[64] = {};
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "hello 1\n");
    clear();
    close(fds[0]);
    close(fds[1]);
}

// Text quoted from a peer stays inside its record: the descriptor target's
// line and the callback's text have the controls escaped, and a record
// ending in a line end writes no empty line.
TEST_F(target_test, RecordsAreOneLineInEveryTarget)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    add_handle("", fds[1], false, false);
    std::vector<std::string> texts;
    add_callback("", [&](unsigned, const lstr_t&, const lstr_t&, const lstr_t& text, const lstr_t&,
                         const runtime::localtime_t&, unsigned, unsigned) { texts.push_back(text.to_string()); });
    const handle_t h = is_logged(SS_RUNTIME, LL_ERROR);
    message(h, "Invalid category \"%s\" in FLATENVRC command", "a\r\nERROR forged\x1B[2K \xFF");
    message(h, "%s body is:\n%s\n", "SNF_UPDATE", "x=1");
    const std::string first = "Invalid category \"a\\x0D\\x0AERROR forged\\x1B[2K \\xFF\" in FLATENVRC command";
    const std::string second = "SNF_UPDATE body is:\\x0Ax=1";
    char buffer[256] = {};
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), static_cast<ssize_t>(first.size() + second.size() + 2));
    EXPECT_EQ(std::string(buffer), first + "\n" + second + "\n");
    EXPECT_EQ(texts, (std::vector<std::string>{first, second}));
    clear();
    close(fds[0]);
    close(fds[1]);
}

TEST_F(target_test, FailuresArePostedFiveTimesThenSilence)
{
    auto subscriber = std::make_shared<recorder>();
    subscribe(subscriber);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    logger* target = add_handle("", fds[1], false, false);
    for (int i = 0; i < 8; ++i)
        message(is_logged(SS_RUNTIME, LL_ERROR), "record %d", i);
    const auto notices = subscriber->notices();
    ASSERT_EQ(notices.size(), 5u);
    for (const auto& n : notices) {
        EXPECT_EQ(n.kind, 0u);
        EXPECT_EQ(n.text, runtime::errno_text(EBADF));
    }
    EXPECT_EQ(target->failures(), 5u);
    unsubscribe(subscriber);
    message(is_logged(SS_RUNTIME, LL_ERROR), "after");
    EXPECT_EQ(subscriber->notices().size(), 5u);
}

TEST_F(target_test, NotifierPostsReachTheNextPass)
{
    auto subscriber = std::make_shared<recorder>();
    subscriber->repost_left = 10;
    subscribe(subscriber);
    log_capture capture;
    post_error("first", 1);
    message(is_logged(SS_RUNTIME, LL_ERROR), "one");
    // The posted failure and four reposts in five passes; the rest waits.
    EXPECT_EQ(subscriber->notices().size(), 5u);
    message(is_logged(SS_RUNTIME, LL_ERROR), "two");
    EXPECT_EQ(subscriber->notices().size(), 10u);
    EXPECT_EQ(subscriber->notices()[0].text, "first");
    EXPECT_EQ(subscriber->notices()[1].kind, 9u);
    unsubscribe(subscriber);
}

// Long lines go out in 1,024-byte writes under the target's lock: on a
// packet-mode pipe every write is one packet, so a record's packets must
// arrive together even with eight threads writing.
TEST_F(target_test, LongLinesAreWrittenWholeUnderConcurrency)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT), 0);
    add_handle("", fds[1], false, false);
    constexpr int threads = 8, per_thread = 20;
    std::vector<size_t> packets;
    std::string stream;
    std::thread reader([&] {
        char buffer[4096];
        for (int i = 0; i < threads * per_thread * 3; ++i) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            packets.push_back(static_cast<size_t>(n));
            stream.append(buffer, static_cast<size_t>(n));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            const std::string body(2496, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                message(is_logged(SS_RUNTIME, LL_ERROR), "%s%04d", body.c_str(), i);
        });
    for (auto& w : writers)
        w.join();
    clear();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_EQ(packets.size(), static_cast<size_t>(threads * per_thread * 3));
    for (size_t i = 0; i < packets.size(); i += 3) {
        EXPECT_EQ(packets[i], 1024u);
        EXPECT_EQ(packets[i + 1], 1024u);
        EXPECT_EQ(packets[i + 2], 1024u + 1024u + 453u - 2048u);
    }
    for (size_t at = 0; at < stream.size(); at += 2501) {
        const std::string line = stream.substr(at, 2501);
        EXPECT_EQ(line.substr(0, 2496), std::string(2496, line[0]));
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST(SyslogTarget, PriorityOfEachTag)
{
    struct {
        const char* tag;
        int priority;
    } cases[] = {
        {"inf", LOG_INFO}, {"ntc", LOG_NOTICE}, {"wrn", LOG_WARNING}, {"ERR", LOG_ERR},   {"FTL", LOG_EMERG},
        {"tr0", LOG_DEBUG}, {"db3", LOG_DEBUG}, {"unk", LOG_DEBUG},   {"INF", LOG_DEBUG}, {"Err", LOG_ERR},  {"Crit", LOG_CRIT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(impl::syslog_priority(lstr_t(c.tag)), c.priority) << c.tag;
    EXPECT_EQ(impl::syslog_priority(level_tag(LL_CRIT)), LOG_EMERG);
    EXPECT_EQ(impl::syslog_priority(level_tag(LL_DEBUG3)), LOG_DEBUG);
}

TEST_F(target_test, NamesOfTheTargets)
{
    EXPECT_EQ(add_handle("", 2, true, true)->name(), "stderr://");
    EXPECT_EQ(add_handle("", 1, true, true)->name(), "stdout://");
    EXPECT_EQ(add_handle("", 7, true, true)->name(), "handle://7");
    for (const char* path : {"-", ""}) {
        logger* standard_error = add_file("", path, "", nullptr);
        EXPECT_EQ(standard_error->name(), "stderr://") << '"' << path << '"';
        EXPECT_TRUE(standard_error->with_time && standard_error->with_header);
    }
    EXPECT_EQ(add_syslog("", "LOCAL3")->name(), "syslog://" + std::to_string(LOG_LOCAL3));
    EXPECT_EQ(add_syslog("", "daemon")->name(), "syslog://24");
    logger* cb = add_callback("", [](unsigned, const lstr_t&, const lstr_t&, const lstr_t&, const lstr_t&,
                                     const runtime::localtime_t&, unsigned, unsigned) {});
    char expected[32];
    std::snprintf(expected, sizeof expected, "callback://0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(cb)));
    EXPECT_EQ(cb->name(), expected);
}

TEST_F(target_test, CreationErrors)
{
    try {
        add_syslog("", "bogus");
        ADD_FAILURE();
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("invalid syslog facility \"bogus\", available one of \"auth, authpriv, console, cron,", 0), 0u)
            << text;
        EXPECT_EQ(text.substr(text.size() - 15), "local6, local7\"") << text;
    }
    try {
        add_callback("", nullptr);
        ADD_FAILURE();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "assertion failed: !!callback_");
    }
    EXPECT_EQ(impl::syslog_facility("mark"), LOG_NFACILITIES << 3);
    EXPECT_EQ(impl::syslog_facility("security"), 13 << 3);
}

TEST_F(target_test, CallbackReceivesTheRecordFields)
{
    log_capture capture("ALL:DEBUG3");
    message(7, is_logged(SS_FILESYS, LL_WARNING), "value %s", "v");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, SS_FILESYS * 16 + LL_WARNING);
    EXPECT_EQ(records[0].subsystem, "FileSys");
    EXPECT_EQ(records[0].tag, "wrn");
    EXPECT_EQ(records[0].text, "value v");
    EXPECT_EQ(records[0].thread, "noname");
    EXPECT_EQ(records[0].number, 7u);
}

// A throwing target neither escapes the log call nor keeps the record from
// the targets after it.
TEST_F(target_test, ThrowingTargetIsCountedAndReported)
{
    auto subscriber = std::make_shared<recorder>();
    subscribe(subscriber);
    add_callback("", [](unsigned, const lstr_t&, const lstr_t&, const lstr_t&, const lstr_t&,
                        const runtime::localtime_t&, unsigned, unsigned) { throw std::runtime_error("boom"); });
    log_capture after;
    const uint64_t failures = runtime::atomic_load64(&runtime::logging::stat::target_failures);
    EXPECT_NO_THROW(message(is_logged(SS_RUNTIME, LL_ERROR), "survives"));
    EXPECT_EQ(after.texts(), (std::vector<std::string>{"survives"}));
    EXPECT_EQ(runtime::atomic_load64(&runtime::logging::stat::target_failures) - failures, 1u);
    const auto notices = subscriber->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].text.find("boom"), std::string::npos) << notices[0].text;
    unsubscribe(subscriber);
}

TEST_F(target_test, RepeatsAreSuppressedAndNoted)
{
    log_capture capture;
    const handle_t h = is_logged(SS_RUNTIME, LL_ERROR);
    auto burst = [&](const char* text, int times) {
        for (int i = 0; i < times; ++i)
            message(h, "%s", text);
    };
    burst("a", 2);
    burst("b", 3);
    burst("c", 4);
    burst("d", 1);
    message(is_logged(SS_RUNTIME, LL_WARNING), "d");  // another level: no repeat
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"a", "Last message repeated once", "b",
                                                         "Last message repeated twice", "c",
                                                         "Last message repeated 3 times", "d", "d"}));
    const auto note = capture.records()[1];
    EXPECT_EQ(note.subsystem, "Logger");
    EXPECT_EQ(note.tag, "inf");
}

TEST_F(target_test, VerboseNoteAndNoteAtRemoval)
{
    runtime::logging::data::loggers->repeat_verbose = true;
    std::vector<std::string> texts;
    {
        log_capture capture;
        for (int i = 0; i < 4; ++i)
            message(is_logged(SS_RUNTIME, LL_ERROR), "same");
        texts = capture.texts();
        remove(capture.id());
        texts = capture.texts();
    }
    runtime::logging::data::loggers->repeat_verbose = false;
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "Last message repeated 3 times (ERR [" + pid_text() + "] noname [Runtime] same)");
}

TEST_F(target_test, WithoutRepeatSuppressionEveryRecordIsWritten)
{
    set_last_repeat(false);
    log_capture capture;
    for (int i = 0; i < 3; ++i)
        message(is_logged(SS_RUNTIME, LL_ERROR), "same");
    set_last_repeat(true);
    EXPECT_EQ(capture.texts().size(), 3u);
}

TEST_F(target_test, FailureRecordsOfTargets)
{
    log_capture capture("Logger:ERROR");
    post_record("target broke", sample_time);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "Logger");
    EXPECT_EQ(records[0].tag, "ERR");
    EXPECT_EQ(records[0].text, "target broke");
}
