#include "runtime/process/current_dir.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/process/inherited_fds.hpp"
#include "runtime/system/random_name.hpp"
#include "runtime/text/string_utils.hpp"
#include "runtime/process/sync_children.hpp"
#include "runtime/errors/tidy_message.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using exceptions_namespace::BUG_exception;

namespace {

// Replaces the formatter for one test: counts the passes, and can make every
// pass fail with an errno.
class formatter_seam : public ::testing::Test {
protected:
    static inline int passes = 0;
    static inline int fail_with = 0;
    static inline bool out_of_memory = false;

    static int counting(char* buffer, size_t size, const char* format, va_list args)
    {
        ++passes;
        if (out_of_memory)
            throw std::bad_alloc();
        if (fail_with) {
            errno = fail_with;
            return -1;
        }
        return std::vsnprintf(buffer, size, format, args);
    }

    void SetUp() override
    {
        saved_ = runtime::detail::format_vsnprintf;
        runtime::detail::format_vsnprintf = &counting;
        passes = 0;
        fail_with = 0;
        out_of_memory = false;
    }
    void TearDown() override { runtime::detail::format_vsnprintf = saved_; }

private:
    runtime::detail::vsnprintf_fn saved_ = nullptr;
};

}  // namespace

TEST_F(formatter_seam, OnePassUpTo2047BytesTwoFrom2048)
{
    const std::string a(2046, 'a');
    std::string out = runtime::format("%s!", a.c_str());
    EXPECT_EQ(out.size(), 2047u);
    EXPECT_EQ(passes, 1);

    passes = 0;
    const std::string b(2047, 'b');
    out = runtime::format("%s!", b.c_str());
    EXPECT_EQ(out.size(), 2048u);
    EXPECT_EQ(out.back(), '!');
    EXPECT_EQ(passes, 2);

    passes = 0;
    const std::string big(100000, 'c');
    runtime::format(out, "<%s>", big.c_str());
    EXPECT_EQ(out, "<" + big + ">");
    EXPECT_EQ(passes, 2);
}

TEST_F(formatter_seam, FailureIsWrittenIntoTheTextAndErrnoKept)
{
    fail_with = EOVERFLOW;
    errno = 0;
    const std::string out = runtime::format("value %d", 1);
    EXPECT_EQ(out, "vsnprintf: " + runtime::errno_text(EOVERFLOW) + ", format=\"value %d\"");
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST_F(formatter_seam, LackOfMemoryIsWrittenIntoTheText)
{
    out_of_memory = true;
    EXPECT_EQ(runtime::format("n=%d", 1), "d_runtime::format: no enough memory to format message, format=\"n=%d\"");
}

TEST(Format, FormatN)
{
    char buffer[8];
    EXPECT_EQ(runtime::format_n(buffer, sizeof buffer, "%s", "0123456789"), 7u);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(runtime::format_n(buffer, sizeof buffer, "%d", 42), 2u);
    EXPECT_STREQ(buffer, "42");
    buffer[0] = 'x';
    EXPECT_EQ(runtime::format_n(buffer, 0, "%d", 42), 0u);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(ErrorTexts, ErrnoTextAndFormat)
{
    EXPECT_EQ(runtime::errno_text(ENOENT), "no such file or directory (errno=2)");
    errno = EACCES;
    EXPECT_EQ(runtime::errno_format("open failed because of %s"),
              "open failed because of permission denied (errno=" + std::to_string(EACCES) + ")");
    EXPECT_EQ(errno, EACCES);
    try {
        runtime::pure_virtual_called("void iface_t::run()");
        FAIL();
    } catch (const BUG_exception::shell& s) {
        EXPECT_STREQ(s.what(), "pure virtual `void iface_t::run()' called");
    }
}

TEST(ErrorTexts, TidyMessage)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  No such file.\n", "no such file"},
        {"Bad\nthing . .", "bad thing"},
        {"OK state", "OK state"},
        {"I\x01/O error", "i/O error"},
        {"X", "X"},
        {"...", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        runtime::tidy_message(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Hex, Forms)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f, 0x10};
    EXPECT_EQ(runtime::to_hex(bytes, sizeof bytes, false), "00ab7f10");
    EXPECT_EQ(runtime::to_hex(bytes, sizeof bytes, true), "00AB7F10");
    std::string out = "x=";
    runtime::to_hex(out, bytes, 2, true);
    EXPECT_EQ(out, "x=00AB");
    out.clear();
    runtime::to_hex_dump(out, bytes, 2, false);
    EXPECT_EQ(out, "2 00ab");
    out.clear();
    runtime::to_hex_dump(out, bytes, 2, true, true);
    EXPECT_EQ(out, "00000002 00AB");
    EXPECT_EQ(runtime::hex_text(0xBEEFu), "0x0000BEEF");
    for (char c : std::string("09AFaf"))
        EXPECT_EQ(runtime::hex_value(c), std::stoi(std::string(1, c), nullptr, 16));
    for (char c : std::string("gG/:@`\xff"))
        EXPECT_EQ(runtime::hex_value(c), -1);
    out.clear();
    runtime::mail_header_encode(out, "a=b\n\x7f~", 6);
    EXPECT_EQ(out, "6b=?ASCII?Q?a==b=0A=7F~?=");
}

TEST(RandomName, LengthsAndAlphabet)
{
    std::string out;
    runtime::random_name(out, 0, 0);
    EXPECT_TRUE(out.empty());
    runtime::random_name(out, 8, 8);
    EXPECT_EQ(out.size(), 8u);
    for (int i = 0; i < 50; ++i) {
        std::string s = "p-";
        runtime::random_name(s, 6, 3);
        EXPECT_GE(s.size(), 5u);
        EXPECT_LT(s.size(), 8u);  // lo + r mod (hi - lo): hi itself is never reached
        for (char c : s.substr(2))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    }
}

TEST(SmallFunctions, Strlcpy)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(runtime::strlcpy(buffer, "abcdef", 1), buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    runtime::strlcpy(buffer, "abcdef", sizeof buffer);
    EXPECT_STREQ(buffer, "abc");
    runtime::strlcpy(buffer, "z", sizeof buffer);
    EXPECT_STREQ(buffer, "z");
    buffer[0] = 'q';
    runtime::strlcpy(buffer, "abc", 0);
    EXPECT_EQ(buffer[0], 'q');
}

TEST(SmallFunctions, CurrentDirEndsInSlash)
{
    std::string dir;
    runtime::current_dir(dir);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(dir, std::string(buffer) == "/" ? "/" : std::string(buffer) + "/");
}

namespace {

// Runs `body` in a forked child; returns its exit status.
template <class F>
int in_child(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(SmallFunctions, CloseInheritedFdsKeepsStandardOnes)
{
    EXPECT_EQ(in_child([] {
                  const int fd = ::open("/dev/null", O_RDONLY);
                  const int high = ::dup2(fd, 200);
                  if (fd < 3 || high != 200)
                      return 2;
                  runtime::close_inherited_fds();
                  return is_open(0) && is_open(1) && is_open(2) && !is_open(fd) && !is_open(high) ? 0 : 1;
              }),
              0);
    // A limit of 3 or less closes nothing.
    EXPECT_EQ(in_child([] {
                  const int fd = ::open("/dev/null", O_RDONLY);
                  rlimit lim{};
                  ::getrlimit(RLIMIT_NOFILE, &lim);
                  lim.rlim_cur = 3;
                  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
                      return 2;
                  runtime::close_inherited_fds();
                  return is_open(fd) ? 0 : 1;
              }),
              0);
}

TEST(SyncChildren, LastLeaveSignalsTheProcess)
{
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &chld, &old), 0);
    auto pending = [] {
        sigset_t p;
        sigpending(&p);
        return sigismember(&p, SIGCHLD) == 1;
    };
    auto drain = [&] {
        timespec zero{};
        while (sigtimedwait(&chld, nullptr, &zero) == SIGCHLD) {
        }
    };
    drain();

    EXPECT_TRUE(runtime::process::no_sync_children());
    runtime::process::sync_children_enter();
    runtime::process::sync_children_enter();
    {
        runtime::process::sync_children_guard_t guard;
    }
    EXPECT_FALSE(runtime::process::no_sync_children());
    EXPECT_FALSE(pending());
    {
        runtime::process::sync_children_guard_t guard;
    }
    EXPECT_TRUE(runtime::process::no_sync_children());
    EXPECT_TRUE(pending());
    drain();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
