#include "runtime/log/log_file.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "command_output.hpp"
#include "fifo_hold.hpp"
#include "raised.hpp"
#include "runtime/time/calendar.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/system/sysinfo.hpp"
#include "temp_dir.hpp"

using namespace runtime::logging;
using runtime::localtime_t;
using runtime::timestamp_t;
using testing_support::command_output;

namespace {

constexpr int64_t hour = int64_t(360000000000);
constexpr int64_t day = 24 * hour;

std::vector<std::string> file_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The message text of a written line (after the header fields).
bool has_text(const std::string& line, const std::string& text)
{
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

void log_to(impl::file& target, const std::string& text, const localtime_t& time = localtime_t())
{
    logger::param record(std::string(text), 0, SS_RUNTIME * 16 + LL_INFO, time);
    target.message(record);
}

// Switches the zone of the process (and of the local-time cache).
void use_zone(const char* zone)
{
    ::setenv("TZ", zone, 1);
    ::tzset();
    localtime_t::reset_bias_cache();
}

TEST(LogRotation, Specifications)
{
    struct {
        const char* text;
        uint32_t files;
        bool compress;
        int64_t size_limit;
        int64_t time_limit;
        std::string unit;
        std::string second_line;
    } cases[] = {
        {nullptr, 10, true, 100 << 20, 0, "MiB", "Keep 10 old compressed files based on 100MiB size limit"},
        {"5z,10m", 5, true, 10 << 20, 0, "MiB", "Keep 5 old compressed files based on 10MiB size limit"},
        {"20M", 10, true, 20 << 20, 0, "MiB", "Keep 10 old compressed files based on 20MiB size limit"},
        {"0p,0k", 1, false, 1 << 20, 0, "KiB", "Keep 1 old plain file based on 1MiB size limit"},
        {"3,2g", 3, true, int64_t(2) << 30, 0, "GiB", "Keep 3 old compressed files based on 2GiB size limit"},
        {",", 10, true, 100 << 20, 0, "MiB", "Keep 10 old compressed files based on 100MiB size limit"},
        {"none", 10, true, 0, 0, "MiB", "Disable log rotation"},
        {"7p,1d", 7, false, 0, day, "day", "Keep 7 old plain files based on 1 day time limit (scheduled at "},
        {"3,2h", 3, true, 0, 2 * hour, "hour", "Keep 3 old compressed files based on 2 hours time limit (scheduled at "},
        {"1w", 10, true, 0, 7 * day, "week", "Keep 10 old compressed files based on 1 week time limit (scheduled at "},
        {"5I", 10, true, 0, hour / 12, "minute", "Keep 10 old compressed files based on 5 minutes time limit (scheduled at "},
        {"5,10I", 5, true, 0, 10 * hour / 60, "minute", "Keep 5 old compressed files based on 10 minutes time limit (scheduled at "},
    };
    // Suffixes fold ASCII case only, whatever the locale.
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + (c.text ? c.text : "(none)"));
            rotation_t r;
            if (c.text)
                parse_rotation(c.text, r);
            EXPECT_EQ(r.files, c.files);
            EXPECT_EQ(r.compress, c.compress);
            EXPECT_EQ(r.size_limit, c.size_limit);
            EXPECT_EQ(r.time_limit, c.time_limit);
            EXPECT_EQ(r.time_limit ? r.time_unit : r.size_unit, c.unit);
            EXPECT_EQ(second_header_line(r, localtime_t()).rfind(c.second_line, 0), 0u)
                << second_header_line(r, localtime_t());
        }
    }
    std::setlocale(LC_ALL, "C");

    struct {
        const char* text;
        const char* message;
    } errors[] = {
        {"10x,5m", "invalid suffix \"x\" in file number part \"10x\" of rotation \"10x,5m\""},
        {"10z,5q", "invalid suffix \"q\" in limit part \"5q\" of rotation \"10z,5q\""},
        {"5mb", "invalid suffix \"mb\" in limit part \"5mb\" of rotation \"5mb\""},
        {"1,2,3", "invalid suffix \",3\" in limit part \"2,3\" of rotation \"1,2,3\""},
        {"99999999999g", "number out of range in limit part \"99999999999g\" of rotation \"99999999999g\""},
        {"4294967296,1m", "number out of range in file number part \"4294967296\" of rotation \"4294967296,1m\""},
    };
    for (const auto& e : errors) {
        rotation_t r;
        EXPECT_EQ(raised<exceptions_namespace::logger_create_exception::shell>([&] { parse_rotation(e.text, r); }),
                  e.message);
    }
}

TEST(LogRotation, RotatedNames)
{
    struct {
        const char* path;
        uint32_t files;
        uint32_t n;
        bool gz;
        const char* name;
    } cases[] = {
        {"/var/log/agent.log", 10, 1, false, "/var/log/agent.1.log"},
        {"/var/log/agent.log", 10, 1, true, "/var/log/agent.1.log.gz"},
        {"/var/log/agent.log", 12, 1, false, "/var/log/agent.01.log"},
        {"/var/log/agent.log", 12, 11, true, "/var/log/agent.11.log.gz"},
        {"/var/log/agent.log", 101, 7, false, "/var/log/agent.007.log"},
        {"/var/log/agent", 10, 1, false, "/var/log/agent.1"},
        {"/var/log.d/agent", 10, 2, false, "/var/log.d/agent.2"},
        {"c:\\log.d\\agent", 10, 3, false, "c:\\log.d\\agent.3"},
        {"agent", 1, 1, false, "agent.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rotated_name(c.path, number_position(c.path), number_format(c.files), c.n, c.gz), c.name);
}

TEST(LogRotation, HeaderLines)
{
    EXPECT_EQ(first_header_line("", true, "Zarvo", "1.0.0", "Linux 6.1 x86_64"),
              "Logfile was created by Zarvo Version HEAD Build 1.0.0 (Linux 6.1 x86_64)");
    EXPECT_EQ(first_header_line("", false, "Zarvo", "1.0.0", "X"), "Logfile was opened by Zarvo Version HEAD Build 1.0.0 (X)");
    EXPECT_EQ(first_header_line("My own header", false, "Zarvo", "1.0.0", "X"), "My own header");
}

TEST(LogRotation, BoundariesInLocalTime)
{
    use_zone("Europe/Berlin");
    int64_t first = 0;
    ASSERT_TRUE(first_record_time("garbage 2024073.231500.00 20240730.231500.00 more", first));
    EXPECT_EQ(next_boundary(first, hour).to_text(true), "2024-07-31 00:00:00.000");
    EXPECT_EQ(next_boundary(first, day).to_text(true), "2024-07-31 00:00:00.000");
    // 2024-07-29 was a Monday.
    EXPECT_EQ(next_boundary(first, 7 * day).to_text(true), "2024-08-05 00:00:00.000");
    EXPECT_EQ(next_boundary(first, 3 * day).to_text(true), "2024-08-01 00:00:00.000");
    int64_t day_number = runtime::time::day_number(1, 8, 2024);
    EXPECT_EQ(day_number % 3, 0) << "day numbers counted from 0001-01-01";
    // A point of time on the boundary moves to the next one.
    EXPECT_EQ(next_boundary(next_boundary(first, hour).local(), hour).to_text(true), "2024-07-31 01:00:00.000");
    // The boundary is local midnight: in UTC that is 22:00 in summer.
    EXPECT_EQ(next_boundary(first, day).utc.to_text(false), "2024-07-30 22:00:00");

    EXPECT_FALSE(first_record_time("20241330.231500.00 2024-07-30 nothing", first));
    EXPECT_FALSE(first_record_time("", first));
    use_zone("UTC");
}

class LogFile : public testing::Test {
protected:
    void SetUp() override
    {
        use_zone("UTC");
        saved_period = consts::ex_check_period;
    }
    void TearDown() override { consts::ex_check_period = saved_period; }

    temp_dir_t dir{TEST_BINARY_DIR};
    int64_t saved_period = 0;
};

TEST_F(LogFile, HeaderLinesAndName)
{
    const std::string path = dir / "sub/dir/agent.log";
    {
        impl::file target("ALL", path.c_str(), nullptr, nullptr);
        EXPECT_EQ(target.name(), "file://" + path + ":f=10:c=y:s=100M");
        log_to(target, "first record");
    }
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Logfile was created by "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" Version HEAD Build "), std::string::npos);
    EXPECT_TRUE(has_text(lines[0], std::string("(") + runtime::sysinfo::ids().description + ")")) << lines[0];
    EXPECT_TRUE(has_text(lines[1], "Keep 10 old compressed files based on 100MiB size limit")) << lines[1];
    EXPECT_TRUE(has_text(lines[2], "first record"));
    {
        impl::file target("ALL", path.c_str(), "7p,1d", "Custom header");
        EXPECT_EQ(target.name(), "file://" + path + ":f=7:c=n:t=1d");
    }
    lines = file_lines(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(has_text(lines[3], "Custom header"));
    EXPECT_NE(lines[4].find("Keep 7 old plain files based on 1 day time limit (scheduled at "), std::string::npos);

    impl::file none("ALL", (dir / "none.log").c_str(), "NONE", nullptr);
    EXPECT_EQ(none.name(), "file://" + dir / "none.log" + ":f=10:c=y");
    impl::file untidy("ALL", (dir.path() + "//sub/./dir/../dir/agent.log").c_str(), "NONE", nullptr);
    EXPECT_EQ(untidy.name(), "file://" + path + ":f=10:c=y") << "the path object's normalised text";
}

TEST_F(LogFile, TargetOfTheRegistry)
{
    const std::string path = dir / "registry.log";
    logger* target = add_file("ALL", path.c_str(), "NONE", nullptr);
    ASSERT_NE(target, nullptr);
    message(is_logged(SS_RUNTIME, LL_ERROR), "through the registry %d", 42);
    EXPECT_TRUE(remove(target));
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(has_text(lines[1], "Disable log rotation"));
    EXPECT_TRUE(has_text(lines[2], "through the registry 42"));
    EXPECT_NE(lines[2].find("[Runtime]"), std::string::npos) << lines[2];
    EXPECT_THROW(add_file("ALL", (dir / "").c_str(), nullptr, nullptr), exceptions::impl::exception::shell);
}

TEST_F(LogFile, UnusablePaths)
{
    ::mkdir((dir / "adir").c_str(), 0755);
    ::symlink((dir / "target.log").c_str(), (dir / "link.log").c_str());
    ::mkfifo((dir / "fifo.log").c_str(), 0600);
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir / "adir", "unable to use directory \"" + dir / "adir" + "\" as log file"},
        {dir / "link.log", "unable to use symbolic link \"" + dir / "link.log" + "\" as log file"},
        {dir / "fifo.log", "unable to use non-regular file \"" + dir / "fifo.log" + "\" as log file"},
        {"/dev/null", "unable to use non-regular file \"/dev/null\" as log file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raised<exceptions_namespace::logger_create_exception::shell>(
                      [&] { impl::file target("ALL", c.path.c_str(), nullptr, nullptr); }),
                  c.message);
    EXPECT_FALSE(exists(dir / "target.log"));
    put_file(dir / "blocker", "x");
    EXPECT_THROW(impl::file("ALL", (dir / "blocker/sub/agent.log").c_str(), nullptr, nullptr),
                 exceptions_namespace::creat_io_error_exception::shell);
}

TEST_F(LogFile, RotationBySizeWithCompression)
{
    const std::string path = dir / "agent.log";
    impl::file target("ALL", path.c_str(), "3z,1m", nullptr);
    const std::string line(1000, 'x');
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1100; ++i)
            log_to(target, line);
        target.wait_idle();
    }
    EXPECT_TRUE(exists(dir / "agent.1.log.gz"));
    EXPECT_TRUE(exists(dir / "agent.2.log.gz"));
    EXPECT_FALSE(exists(dir / "agent.3.log.gz"));  // three files kept, the current one included
    EXPECT_FALSE(exists(dir / "agent.1.log"));
    for (const char* name : {"agent.1.log.gz", "agent.2.log.gz"}) {
        command_output("gzip -t '" + dir / name + "' && echo ok");
        const std::string text = command_output("gzip -dc '" + dir / name + "'");
        EXPECT_NE(text.find("Logfile was created by "), std::string::npos);
        EXPECT_NE(text.find("Logfile is over 1MiB limit\n"), std::string::npos);
    }
    const auto current = file_lines(path);
    ASSERT_GE(current.size(), 2u);
    EXPECT_NE(current[0].find("Logfile was created by "), std::string::npos);
    EXPECT_TRUE(has_text(current[1], "Keep 3 old compressed files based on 1MiB size limit"));
}

TEST_F(LogFile, SingleKeptFileIsTruncatedWithoutCompression)
{
    const std::string path = dir / "one.log";
    impl::file target("ALL", path.c_str(), "1,1m", nullptr);
    const std::string line(1000, 'y');
    for (int i = 0; i < 1100; ++i)
        log_to(target, line);
    target.wait_idle();
    EXPECT_FALSE(exists(dir / "one.1.log"));
    EXPECT_FALSE(exists(dir / "one.1.log.gz"));
    EXPECT_LT(file_lines(path).size(), 200u);
}

TEST_F(LogFile, DeletedFileIsRecreatedWithinOneCheckPeriod)
{
    consts::ex_check_period = 20000000;  // 0.2 s
    const std::string path = dir / "lost.log";
    impl::file target("ALL", path.c_str(), nullptr, nullptr);
    log_to(target, "before");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    log_to(target, "within the period");  // still the old, unlinked file
    EXPECT_FALSE(exists(path));
    log_to(target, "after the period", localtime_t() + 2 * consts::ex_check_period);
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("Logfile was created by "), std::string::npos);
    EXPECT_TRUE(has_text(lines[1], "Keep 10 old compressed files based on 100MiB size limit"));
    EXPECT_TRUE(has_text(lines[2], "Log file was suddenly lost (removed outside software?) and re-created"));
    EXPECT_TRUE(has_text(lines[3], "after the period"));
}

TEST_F(LogFile, CompressionFailuresKeepTheSource)
{
    // A source that cannot be read leaves no partial archive.
    ::mkdir((dir / "src").c_str(), 0755);
    EXPECT_FALSE(compress_file(dir / "src", dir / "src.gz"));
    EXPECT_FALSE(exists(dir / "src.gz"));
    // A FIFO in the rotated file's place is refused at once.
    const std::string fifo = dir / "f.1.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto compressing = std::async(std::launch::async, [&] { return compress_file(fifo, fifo + ".gz"); });
    EXPECT_FALSE(held_by_fifo(compressing, {fifo}));
    EXPECT_FALSE(compressing.get());
    EXPECT_TRUE(exists(fifo));
    EXPECT_FALSE(exists(fifo + ".gz"));
    // An existing archive is never overwritten.
    put_file(dir / "a.1.log", "text\n");
    put_file(dir / "a.1.log.gz", "old");
    EXPECT_FALSE(compress_file(dir / "a.1.log", dir / "a.1.log.gz"));
    EXPECT_TRUE(exists(dir / "a.1.log"));
    put_file(dir / "b.1.log", "text\n");
    EXPECT_TRUE(compress_file(dir / "b.1.log", dir / "b.1.log.gz"));
    EXPECT_FALSE(exists(dir / "b.1.log"));
    EXPECT_EQ(command_output("gzip -dc '" + dir / "b.1.log.gz" + "'"), "text\n");
}

// Runs under faketime two seconds before local midnight, four times as fast.
CHILD_TEST(LogFileClock, MidnightRotation)
{
    const std::string path = std::string(std::getenv("ZV_LOG_DIR")) + "/daily.log";
    impl::file target("ALL", path.c_str(), "7p,1d", nullptr);
    EXPECT_EQ(target.scheduled().to_text(true), "2024-08-01 00:00:00.000");
    log_to(target, "before midnight");
    ::usleep(3000000);  // faketime scales sleeps too: three fake seconds, 0.75 s of real time
    log_to(target, "after midnight");
    EXPECT_EQ(target.scheduled().to_text(true), "2024-08-02 00:00:00.000");
    log_to(target, "in the new file");
}

TEST_F(LogFile, RotationAtLocalMidnightUnderFaketime)
{
    const std::string command = "ZV_CHILD_TEST=LogFileClock.MidnightRotation ZV_LOG_DIR='" + dir.path() +
                                "' TZ=Europe/Berlin ASAN_OPTIONS=verify_asan_link_order=0 "
                                "faketime -f '@2024-07-31 23:59:58 x4' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=LogFileClock.MidnightRotation >/dev/null 2>&1 && echo passed";
    EXPECT_EQ(command_output(command), "passed\n");
    const auto old_lines = file_lines(dir / "daily.1.log");
    ASSERT_EQ(old_lines.size(), 5u);
    EXPECT_NE(old_lines[1].find("(scheduled at 2024-08-01 00:00:00.000)"), std::string::npos) << old_lines[1];
    EXPECT_TRUE(has_text(old_lines[2], "before midnight"));
    EXPECT_TRUE(has_text(old_lines[3], "after midnight"));
    EXPECT_TRUE(has_text(old_lines[4], "It is time for logfile rotation"));
    const auto new_lines = file_lines(dir / "daily.log");
    ASSERT_EQ(new_lines.size(), 3u);
    EXPECT_NE(new_lines[1].find("(scheduled at 2024-08-02 00:00:00.000)"), std::string::npos) << new_lines[1];
    EXPECT_TRUE(has_text(new_lines[2], "in the new file"));
}

TEST_F(LogFile, ReopenedFileKeepsItsFirstRecordTime)
{
    use_zone("Europe/Berlin");
    const std::string path = dir / "hourly.log";
    put_file(path, "20240730.231500.00 inf Runtime something\n");
    impl::file target("ALL", path.c_str(), "5,1h", nullptr);
    EXPECT_EQ(target.scheduled().to_text(true), "2024-07-31 00:00:00.000");
    impl::file three("ALL", (dir / "three.log").c_str(), "5,3d", nullptr);
    const int64_t days = three.scheduled().local() / day;
    EXPECT_EQ(days % 3, 0);
    EXPECT_EQ(three.scheduled().local() % day, 0);
    EXPECT_GT(three.scheduled().utc, timestamp_t::now());
    EXPECT_LE(three.scheduled().local() - localtime_t().local(), 3 * day);
    use_zone("UTC");
}

}  // namespace
