// The agent's shared utilities: component tables by platform, text
// conversions, names by number, and shell commands as children.

#include "agent/base/utils.hpp"

#include <clocale>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/system/sysinfo.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace {

using qe::utils::component_codes_t;

TEST(AgentUtils, ComponentNames)
{
    std::string name = "untouched";
    EXPECT_FALSE(qe::utils::get_component_name(zv::APP_QESKAN, name));
    EXPECT_EQ(name, "untouched");
    ASSERT_TRUE(qe::utils::get_component_name(zv::APP_LINUX_NSS, name));
    EXPECT_EQ(name, "NSS");
    zv::Application id = zv::APP_CONFIGD;
    ASSERT_TRUE(qe::utils::get_component_id("ICAPD", id));
    EXPECT_EQ(id, zv::APP_ICAPD);
    for (const char* other : {"icapd", "ICAPD ", "", "Ctl"})
        EXPECT_FALSE(qe::utils::get_component_id(other, id)) << other;
}

// A table told by three of its rows: the codes of components 1, 41 and 100
// (0 when absent).
std::string table_of(const component_codes_t& table)
{
    unsigned root = 0, obrenn = 0, ebbrin = 0;
    for (const auto& [app, code] : table) {
        if (app == zv::APP_CONFIGD && !root)
            root = code;
        if (app == zv::APP_OBRENN && !obrenn)
            obrenn = code;
        if (app == zv::APP_EBBRIN && !ebbrin)
            ebbrin = code;
    }
    const std::pair<std::tuple<unsigned, unsigned, unsigned>, const char*> known[] = {
        {{130, 143, 0}, "A"}, {{133, 0, 0}, "B"}, {{136, 0, 0}, "C"}, {{140, 141, 101}, "D"}, {{140, 142, 109}, "E"}};
    for (const auto& [rows, name] : known)
        if (rows == std::make_tuple(root, obrenn, ebbrin))
            return name;
    return "?";
}

TEST(AgentUtils, CodeTableOfThePlatform)
{
    const struct {
        uint32_t word;
        bool merged;
        const char* table;
    } cases[] = {
        {0x01010000, false, "A"}, {0x01010000, true, "A"},  {0x810100ff, false, "A"}, {0x01800000, false, "B"},
        {0x01800000, true, "A"},  {0x01020000, false, "C"}, {0x01020000, true, "A"},  {0x01830000, false, "D"},
        {0x0183007f, true, "D"},  {0x01830080, false, "E"}, {0x01830080, true, "E"},  {0x02010000, false, "E"},
        {0x01000000, true, "E"},  {0x00000000, false, "E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table_of(qe::utils::component_codes(c.word, c.merged)), c.table)
            << std::hex << c.word << " merged " << c.merged;

    // Whole tables, row order included.
    const component_codes_t b{{zv::Application(1), 133}, {zv::Application(400), 62}, {zv::Application(3), 132},
                              {zv::Application(21), 51}, {zv::Application(2), 131},  {zv::Application(40), 111},
                              {zv::Application(42), 44}, {zv::Application(300), 3},  {zv::Application(60), 27}};
    EXPECT_EQ(qe::utils::component_codes(0x01800000, false), b);
    EXPECT_EQ(qe::utils::component_codes(0x01010000, false).size(), 13u);
    EXPECT_EQ(qe::utils::component_codes(0x01020000, false).size(), 9u);

    // This host tells the truth: Linux, table A; tests may replace the word.
    EXPECT_EQ(qe::utils::platform_word(), runtime::sysinfo::ids().os);
    EXPECT_EQ(table_of(qe::utils::component_codes(false)), "A");
    qe::utils::set_platform_word(0x01800000);
    EXPECT_EQ(table_of(qe::utils::component_codes(false)), "B");
    qe::utils::set_platform_word(runtime::sysinfo::ids().os);
}

TEST(AgentUtils, CodeLookups)
{
    const component_codes_t& a = qe::utils::component_codes(0x01010000, false);
    unsigned code = 0;
    ASSERT_TRUE(qe::utils::base_code(a, zv::APP_LUMBRA, false, false, code));
    EXPECT_EQ(code, 129u);
    EXPECT_FALSE(qe::utils::base_code(a, zv::APP_QEAGENT, true, true, code));

    const struct {
        bool protocol_3_62, mesh_master;
        int base, current;  // -1: the look-up fails
    } talvid[] = {{true, true, 155, 156}, {true, false, 156, 156}, {false, true, -1, -1}, {false, false, -1, -1}};
    for (const auto& t : talvid) {
        code = 0;
        const bool base = qe::utils::base_code(a, zv::APP_TALVID, t.protocol_3_62, t.mesh_master, code);
        EXPECT_EQ(base ? int(code) : -1, t.base) << t.protocol_3_62 << t.mesh_master;
        code = 0;
        const bool current = qe::utils::current_code(a, zv::APP_TALVID, t.protocol_3_62, code);
        EXPECT_EQ(current ? int(code) : -1, t.current) << t.protocol_3_62 << t.mesh_master;
    }

    zv::Application app = zv::APP_CONFIGD;
    ASSERT_TRUE(qe::utils::application_of(a, 62, app));
    EXPECT_EQ(app, zv::APP_QESKAN);
    ASSERT_TRUE(qe::utils::application_of(qe::utils::component_codes(0x01830000, false), 140, app));
    EXPECT_EQ(app, zv::APP_CONFIGD);
    for (unsigned talvid_code : {155u, 156u})
        EXPECT_FALSE(qe::utils::application_of(a, talvid_code, app));
}

TEST(AgentUtils, ChildTypes)
{
    const std::pair<int, unsigned> cases[] = {{100, 4}, {200, 4}, {300, 4}, {400, 1}, {52, 8}, {1, 8}, {201, 8}, {0, 8}};
    for (const auto& [app, type] : cases)
        EXPECT_EQ(qe::utils::get_child_type(zv::Application(app)), type) << app;
}

TEST(AgentUtils, FlagTables)
{
    const uint8_t f8[] = {0, 0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x01, 0x01, 0};
    for (int i = 0; i < int(std::size(f8)); ++i)
        EXPECT_EQ(qe::stat::scan_report_flag8(i), f8[i]) << i;
    const uint16_t f16[] = {0, 0x0000, 0x0008, 0x0400, 0x0200, 0x0800, 0x0000, 0};
    for (int i = 0; i < int(std::size(f16)); ++i)
        EXPECT_EQ(qe::stat::scan_report_flag16(i), f16[i]) << i;
    const uint32_t f32[] = {0, 0x00080000, 0x00080200, 0x00080200, 0x00080008, 0x00080400, 0x00080200, 0};
    for (int i = 0; i < int(std::size(f32)); ++i)
        EXPECT_EQ(qe::stat::scan_report_flag32(i), f32[i]) << i;
}

// Runs in a fresh process per locale: the charset layer takes the process
// locale when it first converts.
CHILD_TEST(AgentUtilsLocale, Utf8)
{
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    const std::string valid = "caf\xc3\xa9 \xe2\x82\xac", ascii = "plain text", replacement = "x\xef\xbf\xbd";
    const std::string broken = "a\xff" "b\xc3";
    EXPECT_EQ(qe::utils::ensure_utf8(ascii), ascii);
    EXPECT_EQ(qe::utils::ensure_utf8(valid), valid);
    EXPECT_EQ(qe::utils::ensure_utf8(replacement), replacement);
    EXPECT_EQ(qe::utils::ensure_utf8(broken), "a\\xFFb\\xC3");
    std::string in_place = broken;
    qe::utils::ensure_utf8(in_place);
    EXPECT_EQ(in_place, qe::utils::ensure_utf8(broken));
}

TEST(AgentUtils, Utf8UnderTwoLocales)
{
    for (const char* locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
        const child_result_t r = run_child("AgentUtilsLocale.Utf8", {locale});
        EXPECT_EQ(r.status, 0) << locale << "\n" << r.errors;
    }
}

TEST(AgentUtils, QuotedForm)
{
    EXPECT_EQ(qe::utils::quote("a b%\r\n"), "a%Sb%P%L");
    EXPECT_EQ(qe::utils::quote(""), "%Z");
    for (const std::string text : {"a b", "100%", "x\x01y", "caf\xc3\xa9"})
        EXPECT_EQ(qe::utils::unquote(qe::utils::quote(text)), text);
    EXPECT_ANY_THROW(qe::utils::unquote("abc%"));
    EXPECT_ANY_THROW(qe::utils::unquote("%Q"));
}

TEST(AgentUtils, PathsAreQuotedWithAmpersands)
{
    EXPECT_EQ(qe::utils::path_quoted("/run/a\"b&c"), "\"/run/a&\"b&&c\"");
    EXPECT_EQ(qe::utils::path_quoted(""), "\"\"");
    EXPECT_EQ(qe::utils::path_quoted("/var/db/zarvo"), "\"/var/db/zarvo\"");
}

TEST(AgentUtils, NamesByNumber)
{
    EXPECT_EQ(qe::utils::get_user_name(0), "root");
    EXPECT_EQ(qe::utils::get_group_name(0), "root");
    EXPECT_EQ(qe::utils::get_user_name(4000000007u), "#4000000007");
    EXPECT_EQ(qe::utils::get_group_name(3999999999u), "#3999999999");
}

struct run_result_t {
    int calls = 0;
    boost::system::error_code error;
    int status = -100;
};

run_result_t run_command(const std::string& command, int* pid_out = nullptr,
                         const std::function<void(int)>& while_running = {})
{
    boost::asio::io_context io;
    run_result_t result;
    const int pid = qe::utils::async_system(
        io,
        [&result](const boost::system::error_code& error, int status) {
            ++result.calls;
            result.error = error;
            result.status = status;
        },
        command);
    if (pid_out)
        *pid_out = pid;
    if (while_running)
        while_running(pid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result.calls == 0 && std::chrono::steady_clock::now() < until)
        io.run_for(std::chrono::milliseconds(50));
    // Anything late would show as a second call.
    io.run_for(std::chrono::milliseconds(50));
    return result;
}

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// This process's standard input read from `input` and its standard output
// written to `output` while the object lives.
class standard_io_t {
public:
    standard_io_t(const std::string& input, const std::string& output)
    {
        std::fflush(stdout);
        replace(0, ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        replace(1, ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    ~standard_io_t()
    {
        for (int fd : {0, 1}) {
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
        }
    }

private:
    void replace(int fd, int with)
    {
        saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::dup2(with, fd);
        ::close(with);
    }
    int saved_[2] = {-1, -1};
};

// The stop signals blocked in the calling thread while the object lives, as
// the agent has them while it starts.
class stop_signals_blocked_t {
public:
    stop_signals_blocked_t()
    {
        sigset_t stop;
        sigemptyset(&stop);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&stop, signal);
        ::pthread_sigmask(SIG_BLOCK, &stop, &saved_);
    }
    ~stop_signals_blocked_t() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

TEST(AgentUtils, ShellCommandsReportTheirStatus)
{
    const struct {
        const char* command;
        int status;
        const char* output;  // what it wrote to standard output
    } cases[] = {
        {"exit 3", 3, ""},
        {"true", 0, ""},
        {"(", 2, ""},
        {"no-such-command-zv", 127, ""},
        // A child ended by a signal reports the signal's number.
        {"kill -TERM $$", SIGTERM, ""},
        {"kill -KILL $$", SIGKILL, ""},
        // Standard input and output are the agent's, standard error is "/dev/null".
        {"read -r line; echo \"in: $line\"; echo \"err: $(readlink /proc/$$/fd/2)\"; echo lost >&2", 0,
         "in: first line\nerr: /dev/null\n"},
        // Nothing blocked, though the caller blocks the stop signals.
        {"exec grep ^SigBlk: /proc/self/status", 0, "SigBlk:\t0000000000000000\n"},
    };
    temp_dir_t dir;
    const std::string input = dir / "input", output = dir / "output";
    {
        std::ofstream(input) << "first line\nsecond line\n";
    }
    const stop_signals_blocked_t blocked;
    for (const auto& c : cases) {
        int pid = 0;
        run_result_t r;
        {
            const standard_io_t io(input, output);
            r = run_command(c.command, &pid);
        }
        EXPECT_GT(pid, 0) << c.command;
        EXPECT_EQ(r.calls, 1) << c.command;
        EXPECT_FALSE(r.error) << c.command << ": " << r.error.message();
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(read_whole(output), c.output) << c.command;
    }
}

TEST(AgentUtils, ChildGetsOnlyTheStandardDescriptors)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 3);
    ::setenv("COM_ZARVO_MONITOR", "5", 1);
    ::setenv("COM_ZARVO_ADD_LOG_PIPE", "7", 1);
    ::setenv("ZV_KEPT", "yes", 1);
    std::set<std::string> descriptors;
    std::string environment;
    const run_result_t r = run_command("exec sleep 5", nullptr, [&](int pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        // Until the shell's exec of sleep has happened.
        for (int i = 0; i < 400 && read_whole(proc + "/cmdline").rfind("sleep", 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The new command line shows a moment before exec has closed the
        // close-on-exec descriptors: a leaked one stays, the others go.
        for (int i = 0; i < 200; ++i) {
            descriptors.clear();
            if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
                while (const dirent* entry = ::readdir(dir))
                    if (entry->d_name[0] != '.')
                        descriptors.insert(entry->d_name);
                ::closedir(dir);
            }
            if (descriptors.size() <= 3)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        environment = read_whole(proc + "/environ");
        ::kill(pid, SIGKILL);
    });
    ::close(leaked);
    ::unsetenv("COM_ZARVO_MONITOR");
    ::unsetenv("COM_ZARVO_ADD_LOG_PIPE");
    ::unsetenv("ZV_KEPT");
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_NE(environment.find(std::string("ZV_KEPT=yes\0", 11)), std::string::npos);
    EXPECT_EQ(environment.find("COM_ZARVO_"), std::string::npos);
    EXPECT_EQ(r.calls, 1);
}

}  // namespace
