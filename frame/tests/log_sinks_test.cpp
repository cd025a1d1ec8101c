// Sinks installed into the process's agent log; each case installs its own.
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/log_factory.hpp"
#include "frame/log/log_sinks.hpp"
#include "frame/tests/recording_sink.hpp"

#include "child_process.hpp"
#include "temp_dir.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fcntl.h>
#include <fstream>
#include "test_regex.hpp"
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Collects what is written to descriptor 2 while it lives.
class stderr_capture_t {
public:
    stderr_capture_t() : path_(scratch_ / "stderr")
    {
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~stderr_capture_t() { restore(); }
    std::string text()
    {
        restore();
        return get_file(path_);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    temp_dir_t scratch_;
    std::string path_;
    int saved_ = -1;
};

zv::Log settings(zv::Log::LogType type)
{
    zv::Log log;
    log.set_type(type);
    return log;
}

class LogSinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_log_level = cf_log_t::Debug;
        unsetenv("COM_ZARVO_ADD_LOG_PIPE");
        ASSERT_FALSE(scratch.path().empty());
        ::chmod(scratch.path().c_str(), 0755);  // searchable by the unprivileged child
        dir = scratch.path() + "/";
    }
    void TearDown() override
    {
        cf_log_install(std::make_shared<recording_sink_t>());
        unsetenv("COM_ZARVO_ADD_LOG_PIPE");
    }
    std::shared_ptr<cf_log_t> file_log(const std::string& name)
    {
        auto log = settings(zv::Log::FILE);
        log.set_path(dir + name);
        return create_log(log, nullptr, nullptr);
    }
    temp_dir_t scratch;
    std::string dir;
};

const std::string timestamp = "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2}";

}  // namespace

TEST_F(LogSinks, ConsoleLines)
{
    stderr_capture_t capture;
    cf_log_install(create_console_log());
    cf_log_message(cf_log_t::Warning, "disk low");
    cf_log_message(9, "odd");
    cf_log_origin_message("Scanner", -3, "gone");
    cf_log_out_of_memory();
    EXPECT_EQ(capture.text(), "Warning: disk low\nUnknown: odd\nScanner--3: gone\nError: Not enough memory\n");
}

TEST_F(LogSinks, FileLinesCarryTimestampAndPidAndAppend)
{
    std::ofstream(dir + "agent.log") << "kept\n";
    {
        stderr_capture_t capture;
        cf_log_install(file_log("agent.log"));
        cf_log_message(cf_log_t::Notice, "hello");
        cf_log_origin_message("Cert", 5, "expired");
        cf_log_out_of_memory();
        EXPECT_EQ(capture.text(), "Error: Not enough memory\n");  // not into the file
    }
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(std::regex_match(get_file(dir + "agent.log"),
                                 std::regex("kept\n" + timestamp + " \\[" + pid + "\\] Notice: hello\n" + timestamp +
                                            " \\[Cert-5\\] expired\n")))
        << get_file(dir + "agent.log");
    struct stat st {};
    cf_log_install(file_log("new.log"));
    ASSERT_EQ(stat((dir + "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogSinks, TimestampIsTheDateTimeDefaultFormInEnglish)
{
    try {
        std::locale saved = std::locale::global(std::locale("tr_TR.UTF-8"));
        EXPECT_TRUE(std::regex_match(log_timestamp(), std::regex(timestamp))) << log_timestamp();
        std::locale::global(saved);
    } catch (const std::runtime_error&) {  // the locale is not generated here
    }

    for (int attempt = 0; attempt < 3; ++attempt) {  // retried across a second boundary
        std::ostringstream boost_form;
        boost_form.imbue(std::locale::classic());
        boost_form << boost::posix_time::second_clock::local_time();
        std::string ours = log_timestamp();
        if (ours == boost_form.str())
            return;
    }
    ADD_FAILURE() << log_timestamp();
}

TEST_F(LogSinks, FileThatCannotBeOpenedThrowsAndKeepsTheSink)
{
    auto keeper = std::make_shared<recording_sink_t>();
    cf_log_install(keeper);
    std::string target = dir + "target.log";
    std::ofstream(target) << "";
    symlink(target.c_str(), (dir + "link.log").c_str());
    mkfifo((dir + "fifo.log").c_str(), 0600);
    mkfifo((dir + "read-fifo.log").c_str(), 0600);
    const int reader = open((dir + "read-fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const struct {
        std::string path;
        boost::system::error_code code;
        std::string text;
    } cases[] = {
        {dir + "no/such.log", errno_code(ENOENT), "No such file or directory"},
        {dir + "link.log", errno_code(ELOOP), "Too many levels of symbolic links"},
        {"/dev/null", zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE), "Not a regular file"},
        {dir + "fifo.log", zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE), "Not a regular file"},
        {dir + "read-fifo.log", zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE), "Not a regular file"},
    };
    for (const auto& c : cases) {
        auto log = settings(zv::Log::FILE);
        log.set_path(c.path);
        try {
            create_log(log, nullptr, nullptr);
            ADD_FAILURE() << c.path;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), c.code) << c.path;
            EXPECT_EQ(e.path1().string(), c.path);
            EXPECT_EQ(std::string(e.what()), "Cannot create log: " + c.text + ": \"" + c.path + "\"");
        }
    }
    close(reader);
    cf_log_message(cf_log_t::Error, "still here");
    EXPECT_EQ(keeper->lines, std::vector<std::string>{"Error: still here"});
}

TEST_F(LogSinks, FailedOpenReportsTheErrnoOfTheCreatingAttempt)
{
    // As an unprivileged user: creating in a directory it may not write is
    // EACCES, the plain open that follows is ENOENT.
    const int status = run_forked(
        [&] {
            auto log = settings(zv::Log::FILE);
            log.set_path(dir + "denied.log");
            try {
                create_log(log, nullptr, nullptr);
            } catch (const boost::filesystem::filesystem_error& e) {
                return e.code() == boost::system::errc::permission_denied ? 0 : 1;
            }
            return 2;
        },
        true);
    EXPECT_EQ(status, 0);
}

TEST_F(LogSinks, StderrAutoAndEmptyInstall)
{
    {
        stderr_capture_t capture;
        auto plain = create_log(settings(zv::Log::STDERR), nullptr, nullptr);
        ASSERT_TRUE(dynamic_cast<cf_console_log_t*>(plain.get()));
        cf_log_install(plain);
        cf_log_message(cf_log_t::Info, "plain");
        auto with_time = settings(zv::Log::STDERR);
        with_time.set_show_timestamp(true);
        cf_log_install(create_log(with_time, nullptr, nullptr));
        cf_log_message(cf_log_t::Info, "stamped");
        cf_log_install(create_log(settings(zv::Log::AUTO), nullptr, nullptr));  // nothing: keeps the last
        cf_log_install(std::make_shared<recording_sink_t>());                   // releases the stamped sink
        EXPECT_NE(fcntl(2, F_GETFD), -1) << "descriptor 2 closed";
        EXPECT_TRUE(std::regex_match(capture.text(), std::regex("Info: plain\n" + timestamp + " \\[" +
                                                                std::to_string(getpid()) + "\\] Info: stamped\n")));
    }
    EXPECT_EQ(create_log(settings(zv::Log::AUTO), nullptr, nullptr), nullptr);
}

// Settings without a type (a configuration that names no log) give syslog
// as the first sink; afterwards the sink in place stays.
CHILD_TEST(LogSinksFresh, UnnamedLogIsSyslogFirst)
{
    ASSERT_FALSE(cf_log_has_sink());
    EXPECT_TRUE(dynamic_cast<cf_syslog_log_t*>(create_log(zv::Log(), nullptr, nullptr).get()));
}

TEST_F(LogSinks, UnnamedLogKeepsTheInstalledSink)
{
    const child_result_t fresh = run_child("LogSinksFresh.UnnamedLogIsSyslogFirst", {});
    EXPECT_EQ(fresh.status, 0) << fresh.errors;
    cf_log_install(std::make_shared<recording_sink_t>());
    EXPECT_EQ(create_log(zv::Log(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(dynamic_cast<cf_syslog_log_t*>(create_log(settings(zv::Log::SYSLOG), nullptr, nullptr).get()));
}

TEST_F(LogSinks, AdditionalLogPipeCopiesLines)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    auto drain = [&] {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    };
    auto early = std::make_shared<recording_sink_t>();
    cf_log_install(early);
    setenv("COM_ZARVO_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);

    ASSERT_EQ(fcntl(fds[1], F_GETFD), 0);
    cf_log_install(file_log("piped.log"));
    EXPECT_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);  // taken: no child inherits it
    EXPECT_EQ(early->lines, std::vector<std::string>{"Debug: Log Factory: Additional log - " + std::to_string(fds[1])});
    cf_log_message(cf_log_t::Warning, "copied");
    cf_log_origin_message("Updater", 3, "stalled");
    EXPECT_EQ(drain(), "Warning: copied\n[Updater-3] stalled\n");

    auto syslog_settings = settings(zv::Log::SYSLOG);
    auto sys = create_log(syslog_settings, nullptr, nullptr);
    sys->message_callback("Info: direct");
    // The factory's own note reached the installed sink, and so the pipe.
    const std::string note = "Debug: Log Factory: Additional log - " + std::to_string(fds[1]) + "\n";
    EXPECT_EQ(drain(), note + "Info: direct\n");

    // The caller's own callback is kept; nothing goes to the pipe then.
    std::vector<std::string> mine;
    auto own_settings = settings(zv::Log::FILE);
    own_settings.set_path(dir + "own.log");
    auto own = create_log(own_settings, [&](std::string s) { mine.push_back(s); }, nullptr);
    own->message_callback("Error: x");
    own->origin_callback("[o-1] y");
    EXPECT_EQ(mine, (std::vector<std::string>{"Error: x", "[o-1] y"}));
    EXPECT_EQ(drain(), "");  // the environment was not even read

    {
        stderr_capture_t capture;
        cf_log_install(create_log(settings(zv::Log::STDERR), nullptr, nullptr));
        cf_log_message(cf_log_t::Error, "on stderr only");
        cf_log_origin_message("o", 1, "t");
        capture.text();
    }
    EXPECT_EQ(drain(), note);  // only the factory's note, through the sink it replaced

    for (const char* wrong : {"5a", "", " 5", "99999999999"}) {
        auto rec = std::make_shared<recording_sink_t>();
        cf_log_install(rec);
        setenv("COM_ZARVO_ADD_LOG_PIPE", wrong, 1);
        auto sink = file_log("wrong.log");
        sink->message_callback("Error: nowhere");
        EXPECT_EQ(rec->lines, std::vector<std::string>{"Error: Log Factory: Wrong environment variable COM_ZARVO_ADD_LOG_PIPE"})
            << wrong;
    }
    EXPECT_EQ(drain(), "");
    close(fds[0]);
    close(fds[1]);
}

// Threads keep logging while the sink is replaced under them: every line
// lands whole in one of the files, none is lost, and a replaced sink lives
// until the calls inside it return.
TEST_F(LogSinks, ConcurrentLoggingAcrossReinstallation)
{
    constexpr int threads = 6, per_thread = 500, sinks = 10;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < per_thread; ++i)
                cf_log_message(cf_log_t::Info, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    cf_log_install(file_log("concurrent0.log"));
    go = true;
    for (int n = 1; n < sinks; ++n) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        cf_log_install(file_log("concurrent" + std::to_string(n) + ".log"));
    }
    for (auto& th : pool)
        th.join();
    cf_log_install(std::make_shared<recording_sink_t>());

    const std::regex line(timestamp + " \\[\\d+\\] Info: thread \\d line \\d+");
    int whole = 0;
    for (int n = 0; n < sinks; ++n) {
        std::istringstream in(get_file(dir + "concurrent" + std::to_string(n) + ".log"));
        for (std::string l; std::getline(in, l);) {
            EXPECT_TRUE(std::regex_match(l, line)) << l;
            ++whole;
        }
    }
    EXPECT_EQ(whole, threads * per_thread);
}

TEST(LogFactory, SyslogFacilityCodes)
{
    const int cases[][2] = {{zv::Log::DAEMON, LOG_DAEMON}, {zv::Log::USER, LOG_USER},   {zv::Log::MAIL, LOG_MAIL},
                            {4, LOG_DAEMON},               {9, LOG_DAEMON},             {0, LOG_DAEMON},
                            {zv::Log::LOCAL0, LOG_LOCAL0}, {zv::Log::LOCAL3, LOG_LOCAL3}, {zv::Log::LOCAL7, LOG_LOCAL7},
                            {18, LOG_DAEMON}};
    for (const auto& c : cases)
        EXPECT_EQ(syslog_facility_code(c[0]), c[1]) << c[0];
    zv::Log unset;
    EXPECT_EQ(syslog_facility_code(unset.facility()), LOG_DAEMON);
}

namespace {

// In a private mount namespace with its own /dev, listens on /dev/log and
// writes every datagram it receives, one per line, to `out`.
[[noreturn]] void syslog_child(int out)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
        _exit(77);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        _exit(78);
    auto relay = [&] {
        char buf[2048];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            _exit(79);
        std::string line(buf, static_cast<size_t>(n));
        line += '\n';
        log_write_all(out, line.data(), line.size());
    };
    if (std::system("logger -p local3.warning -t reftag reference") != 0)
        _exit(80);
    relay();

    auto log = settings(zv::Log::SYSLOG);
    log.set_facility(zv::Log::LOCAL3);
    log.set_ident("zvtest");
    auto sink = create_log(log, nullptr, nullptr);
    cf_log_install(sink);
    cf_log_message(cf_log_t::Warning, "agent line");
    relay();
    cf_log_message(cf_log_t::Warning, "peer\r\nError: forged\x1B[2K\n");
    relay();
    sink->write(static_cast<cf_log_t::level_t>(7), "level seven");
    relay();
    cf_log_origin_message("Net", 2, "down");
    relay();
    cf_log_out_of_memory();
    relay();

    // Replacing a sink never closes the log its successor opened.
    auto second = settings(zv::Log::SYSLOG);
    second.set_ident("second");
    second.set_facility(zv::Log::USER);
    cf_log_install(create_log(second, nullptr, nullptr));
    sink.reset();
    cf_log_message(cf_log_t::Debug, "after replace");
    relay();

    // Without an ident the program name stands in.
    auto plain = settings(zv::Log::SYSLOG);
    plain.set_ident("");
    cf_log_install(create_log(plain, nullptr, nullptr));
    cf_log_message(cf_log_t::Info, "plain");
    relay();
    _exit(0);
}

}  // namespace

TEST(SyslogSink, PriorityFacilityAndIdentAgreeWithLogger)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        syslog_child(fds[1]);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << got;

    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u) << got;
    const std::string pid = "\\[" + std::to_string(child) + "\\]";
    // logger's own line fixes what local3.warning looks like on the wire.
    ASSERT_TRUE(std::regex_search(lines[0], std::regex("^<156>.*reftag.*: reference$"))) << lines[0];
    const std::string head = "^<(\\d+)>[A-Z][a-z]{2} [ \\d]\\d \\d{2}:\\d{2}:\\d{2} ";
    const struct {
        std::string pri, tail;
    } want[] = {{"156", "zvtest" + pid + ": agent line"},
                {"156", "zvtest" + pid + ": peer\\\\x0D\\\\x0AError: forged\\\\x1B\\[2K"},
                {"155", "zvtest" + pid + ": level seven"},
                {"155", "zvtest" + pid + ": Net-2: down"},
                {"155", "zvtest" + pid + ": Error: Not enough memory"},
                {"15", "second" + pid + ": after replace"},
                {"30", "frame_log_sinks_test" + pid + ": plain"}};
    for (size_t i = 0; i < std::size(want); ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(lines[i + 1], m, std::regex(head + want[i].tail + "$"))) << lines[i + 1];
        if (!m.empty()) {
            EXPECT_EQ(m[1].str(), want[i].pri) << lines[i + 1];
        }
    }
}

// Text from a peer, at the sites known to quote it, stays inside its record in
// every sink: each line of the file, of standard error, of the additional log
// pipe and each callback text is one record of the agent's form.
TEST_F(LogSinks, PeerTextStaysInsideItsRecordInEverySink)
{
    const std::string hostile = "a\r\nError: [Connector] forged line\x1B[2K\rb \xC3\x28 \xFF\n";
    const std::string shown = "a\\x0D\\x0AError: [Connector] forged line\\x1B[2K\\x0Db \\xC3( \\xFF";
    const struct {
        int level;
        std::string prefix;
    } sites[] = {
        {cf_log_t::Debug, "[Connector] MESSAGE subject "},
        {cf_log_t::Debug, "[TextProtocol/SFTP] open path "},
        {cf_log_t::Debug, "[TextProtocol/SFTP] INIT extension "},
        {cf_log_t::Notice, "[Updater] offered update "},
        {cf_log_t::Warning, "Ignoring an IP address in the MeshUplinkAddress \"udp://"},
        {cf_log_t::Error, "[TextProto/Client/A2S] Invalid category \""},
        {cf_log_t::Debug, "[Connector] Certificate content: "},
    };
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    setenv("COM_ZARVO_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);
    auto write_all = [&] {
        for (const auto& site : sites)
            cf_log_message(site.level, site.prefix + hostile);
        cf_log_origin_message("Peer\nError", 1, hostile);
    };
    const size_t records = std::size(sites) + 1;
    const std::string level = "(Debug|Info|Notice|Warning|Error): ";
    auto check_lines = [&](const std::string& text, const std::string& head, const std::string& origin_head) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), records) << text;
        ASSERT_EQ(text.back(), '\n');
        for (size_t i = 0; i < std::size(sites); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(head + level + ".*"))) << lines[i];
            EXPECT_TRUE(lines[i].ends_with(sites[i].prefix + shown)) << lines[i];
        }
        EXPECT_TRUE(lines.back().starts_with(origin_head)) << lines.back();
        EXPECT_TRUE(lines.back().ends_with(shown)) << lines.back();
    };

    cf_log_install(file_log("sites.log"));
    write_all();
    check_lines(get_file(dir + "sites.log"), timestamp + " \\[\\d+\\] ", std::string());
    std::string piped;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        piped.append(buf, static_cast<size_t>(n));
    check_lines(piped, "", "[Peer\\x0AError-1] ");

    unsetenv("COM_ZARVO_ADD_LOG_PIPE");
    {
        stderr_capture_t capture;
        cf_log_install(create_console_log());
        write_all();
        check_lines(capture.text(), "", "Peer\\x0AError-1: ");
    }
    auto rec = std::make_shared<recording_sink_t>();
    cf_log_install(rec);
    write_all();
    ASSERT_EQ(rec->lines.size(), records);
    for (const auto& line : rec->lines)
        EXPECT_EQ(line.find_first_of("\r\n\x1B"), std::string::npos) << line;

    // A text ending in a line end, as a multi-line dump does, writes no empty line.
    cf_log_install(file_log("dump.log"));
    cf_log_message(cf_log_t::Debug, "sending tag: GET_LUMBRA_RESPONSE\n");
    cf_log_message(cf_log_t::Debug, "Message received: [tag: X\n]\r\n");
    const std::string dump = get_file(dir + "dump.log");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2) << dump;
    EXPECT_NE(dump.find("Debug: sending tag: GET_LUMBRA_RESPONSE\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Debug: Message received: [tag: X\\x0A]\n"), std::string::npos) << dump;
    close(fds[0]);
    close(fds[1]);
}
