#include "runtime/debug/alloc.hpp"
#include "runtime/process/inherited_fds.hpp"
#include "runtime/process/process.hpp"
#include "runtime/process/sync_children.hpp"
#include "runtime/system/sysids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process = runtime::process;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output of a shell command, without the final line feed.
std::string shell_output(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

long long status_field(const std::string& status, const char* key)
{
    const size_t at = status.find(std::string("\n") + key + ":");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(key) + 2);
}

std::string scratch(const char* name) { return std::string(TEST_BINARY_DIR) + "/process_test_" + name; }

}  // namespace

TEST(Process, InfoAgreesWithProcStatus)
{
    std::atomic<bool> release{false};
    std::vector<std::thread> extra;
    for (int i = 0; i < 3; ++i)
        extra.emplace_back([&] {
            while (!release)
                std::this_thread::yield();
        });
    // A fresh process that never blocked may have no context switch yet; a
    // sleep is one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string before = read_file("/proc/self/status");
    process::info_t info;
    process::info(info);
    const std::string after = read_file("/proc/self/status");
    release = true;
    for (auto& t : extra)
        t.join();

    EXPECT_EQ(info.threads, status_field(before, "Threads"));
    EXPECT_GE(info.threads, 4);
    for (const char* key : {"VmSize", "VmRSS"}) {
        const long long a = status_field(before, key) * 1024, b = status_field(after, key) * 1024;
        const int64_t ours = std::strcmp(key, "VmSize") == 0 ? info.virtual_size : info.resident_size;
        EXPECT_GE(ours, std::min(a, b)) << key;
        EXPECT_LE(ours, std::max(a, b)) << key;
    }
    EXPECT_GT(info.context_switches, 0);
    EXPECT_GT(info.page_faults, 0);

    uint64_t user = 1, sys = 1, minor = 0, major = 1, swaps = 1, in = 1, out = 1;
    process::times(&user, &sys);
    process::times(nullptr, nullptr);
    process::faults(&minor, &major, &swaps);
    process::block_io(&in, nullptr);
    EXPECT_GT(user + sys, 0u);
    EXPECT_GT(minor, 0u);
    process::thread_times(&user, &sys);
    process::thread_block_io(&in, &out);
    EXPECT_EQ(user + sys + in + out, 0u);
}

TEST(Process, OpenDescriptorsCount)
{
    const uint64_t base = process::open_descriptors();
    EXPECT_GE(base, 3u);
    int fds[5];
    for (int& fd : fds)
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(process::open_descriptors(), base + 5);
    for (int fd : fds)
        ::close(fd);
    EXPECT_EQ(process::open_descriptors(), base);
}

TEST(Process, Identifiers)
{
    EXPECT_EQ(runtime::utilities::sysids::pid(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(runtime::utilities::sysids::thread_id(), static_cast<uint32_t>(::gettid()));
    uint32_t other = 0;
    std::thread([&] { other = runtime::utilities::sysids::thread_id(); }).join();
    EXPECT_NE(other, runtime::utilities::sysids::thread_id());
    EXPECT_NE(other, 0u);
}

TEST(Process, UserAndGroupNamesFromTheSystemDatabases)
{
    uint32_t id = 99;
    EXPECT_TRUE(process::user_id("0", id));
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(process::user_id("4294967295", id));
    EXPECT_EQ(id, 4294967295u);
    EXPECT_FALSE(process::user_id("no_such_user_zv", id));
    EXPECT_FALSE(process::group_id("no_such_group_zv", id));

    const std::string root_user = shell_output("getent passwd 0 | cut -d: -f1");
    const std::string root_group = shell_output("getent group 0 | cut -d: -f1");
    ASSERT_FALSE(root_user.empty());
    id = 99;
    EXPECT_TRUE(process::user_id(root_user, id));
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_TRUE(process::group_id(root_group, id));
    EXPECT_EQ(id, 0u);

    ASSERT_NE(std::system("getent passwd 12345 >/dev/null"), 0) << "uid 12345 must have no entry";
    std::string owner;
    process::append_owner(12345, 0, owner);
    EXPECT_EQ(owner, "12345:" + root_group);
    owner = "x=";
    process::append_owner(0, 0, owner);  // the one-entry caches now hold other ids
    EXPECT_EQ(owner, "x=" + root_user + ":" + root_group);
    owner.clear();
    process::append_user_name(0, owner);
    process::append_group_name(4000000000u, owner);
    EXPECT_EQ(owner, root_user + "4000000000");
}

TEST(Process, HostNameReplacesWhitespace)
{
    std::string expected = shell_output("uname -n");
    for (char& c : expected)
        if (c == ' ' || c == '\t')
            c = '_';
    EXPECT_EQ(runtime::sysinfo::host_name(), expected);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWUTS) != 0)
            ::_exit(77);
        const char name[] = "two words\there";
        if (::sethostname(name, sizeof name - 1) != 0)
            ::_exit(78);
        ::_exit(runtime::sysinfo::host_name() == "two_words_here" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, SignalNames)
{
    EXPECT_STREQ(process::signal_name(SIGTERM), ::strsignal(SIGTERM));
    EXPECT_STREQ(process::signal_name(SIGKILL), "Killed");
}

TEST(Process, SynchronousExitStatusesAndSignals)
{
    const struct {
        const char* script;
        int result;
        int error;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", -1, 0},
        {"kill -TERM $$", -SIGTERM, 0},
        {"kill -INT $$", -SIGINT, 0},
        {"kill -KILL $$", -1, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        errno = 0;
        EXPECT_EQ(process::execute("/bin/sh", {"-c", c.script}, true), c.result);
        if (c.error) {
            EXPECT_EQ(errno, c.error);
        }
    }
    // A program that cannot be executed ends with the errno value.
    EXPECT_EQ(process::execute("/nonexistent/program", {}, true), ENOENT);

    const int pid = process::execute("/bin/sh", {"-c", "exit 7"}, false);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(process::no_sync_children());
}

TEST(Process, ChildKeepsOnlyStandardDescriptorsAndCleanPreload)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(leaked, 3);
    const char* saved = std::getenv("LD_PRELOAD");
    const std::string saved_value = saved ? saved : "";
    ::setenv("LD_PRELOAD", "/opt/zarvo/libzrvmalloc.so libm.so.6:/opt/zarvo/libzrvhook.so", 1);
    const std::string fds = scratch("fds"), preload = scratch("preload");
    // The child lists its own descriptors (less the listing's own handle)
    // before it opens its output files.
    const std::string script =
        "import os, sys\n"
        "fds = [f for f in sorted(os.listdir('/proc/self/fd'), key=int)\n"
        "       if os.path.exists('/proc/self/fd/' + f) and not os.path.isdir('/proc/self/fd/' + f)]\n"
        "open(sys.argv[1], 'w').write(' '.join(fds))\n"
        "open(sys.argv[2], 'w').write(os.environ.get('LD_PRELOAD', '<unset>'))\n";
    EXPECT_EQ(process::execute("/usr/bin/python3", {"-c", script, fds, preload}, true), 0);
    EXPECT_EQ(read_file(preload), "libm.so.6");
    EXPECT_EQ(read_file(fds), "0 1 2");

    ::setenv("LD_PRELOAD", "/opt/zarvo/libzrvmalloc.so", 1);
    EXPECT_EQ(process::execute("/bin/sh", {"-c", "test -z \"${LD_PRELOAD+set}\""}, true), 0);
    EXPECT_STREQ(std::getenv("LD_PRELOAD"), "/opt/zarvo/libzrvmalloc.so");  // the parent keeps its own

    if (saved)
        ::setenv("LD_PRELOAD", saved_value.c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
    ::close(leaked);
    std::remove(fds.c_str());
    std::remove(preload.c_str());
}

// A launcher's child marks what lies above the descriptors it hands on; the
// marking runs in a child of its own so that the test process keeps its flags.
TEST(Process, MarkCloexecFromLeavesLowerDescriptors)
{
    const int kept = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    const int marked = ::open("/dev/null", O_RDONLY);
    const int dup_above = ::fcntl(marked, F_DUPFD, marked + 5);
    ASSERT_GE(kept, 3);
    ASSERT_GT(marked, kept);
    ASSERT_GT(dup_above, marked);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        runtime::mark_cloexec_from(marked);
        const bool ok = !(::fcntl(kept, F_GETFD) & FD_CLOEXEC) && (::fcntl(marked, F_GETFD) & FD_CLOEXEC) &&
                        (::fcntl(dup_above, F_GETFD) & FD_CLOEXEC);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const int fd : {kept, marked, dup_above})
        ::close(fd);
}

namespace {

std::atomic<int> self_sent_sigchld{0};

void on_sigchld(int, siginfo_t* info, void*)
{
    if (info->si_code == SI_USER && info->si_pid == ::getpid())
        self_sent_sigchld.fetch_add(1);
}

}  // namespace

// After the last synchronous wait the process signals itself, so that a
// reaper waiting for SIGCHLD looks again at children it may have missed.
TEST(Process, LastSynchronousWaitSignalsSelf)
{
    struct sigaction action {}, old {};
    action.sa_sigaction = on_sigchld;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &action, &old), 0);
    self_sent_sigchld = 0;
    EXPECT_EQ(process::execute("/bin/true", {}, true), 0);
    for (int i = 0; i < 100 && self_sent_sigchld == 0; ++i)
        ::usleep(1000);
    EXPECT_EQ(self_sent_sigchld.load(), 1);
    self_sent_sigchld = 0;
    ASSERT_GT(process::execute("/bin/true", {}, false), 0);
    ::usleep(20000);
    EXPECT_EQ(self_sent_sigchld.load(), 0);  // asynchronous starts send nothing
    ::sigaction(SIGCHLD, &old, nullptr);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(Process, PreloadCleaning)
{
    const struct {
        const char* in;
        bool kept;
        const char* out;
    } cases[] = {
        {"libzrvmalloc.so libm.so.6", true, "libm.so.6"},
        {"/a/libzrv.so:/b/libzrv2.so", false, ""},
        {"libm.so.6 libc.so", true, "libm.so.6 libc.so"},  // without "libzrv" untouched
        {"x.so::libzrv.so: y.so", true, "x.so:y.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        EXPECT_EQ(process::cleaned_preload(c.in, out), c.kept);
        if (c.kept) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Process, WordsAndDescriptorWait)
{
    EXPECT_EQ(process::split_words("  a bc  d "), (std::vector<std::string>{"a", "bc", "d"}));
    EXPECT_TRUE(process::split_words("   ").empty());

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_FALSE(process::wait_fd(p[0], true, 0));
    EXPECT_TRUE(process::wait_fd(p[1], false, 0));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    EXPECT_TRUE(process::wait_fd(p[0], true, 100));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(process::wait_fd(p[0], true, 0));  // a closed descriptor is never ready
}

TEST(Process, CoreDumpsUnlimited)
{
    const pid_t child = ::fork();
    if (child == 0) {
        struct rlimit rl {};
        const bool ok = process::enable_core_dumps() && ::getrlimit(RLIMIT_CORE, &rl) == 0 &&
                        rl.rlim_cur == RLIM_INFINITY && rl.rlim_max == RLIM_INFINITY;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, AllocatorHooksFallBack)
{
    void* block = std::malloc(100);
    EXPECT_GE(runtime::alloc::usable_size(block), 100u) << "the system's malloc_usable_size";
    std::free(block);
    EXPECT_EQ(runtime::alloc::usable_size(nullptr), 0u);
    size_t length = 0;
    EXPECT_EQ(runtime::alloc::ctl("version", nullptr, &length, nullptr, 0), 14);
    EXPECT_EQ(runtime::alloc::stat_malloc_calls() + runtime::alloc::stat_free_time(), 0u);
    EXPECT_TRUE(runtime::alloc::share_monitoring_flag());
    testing::internal::CaptureStderr();
    runtime::alloc::log_version();
    runtime::alloc::print_stats(0);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Using malloc library V0.0"), std::string::npos) << logged;
}
