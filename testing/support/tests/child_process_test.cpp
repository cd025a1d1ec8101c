#include "child_process.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The state letter of /proc/<pid>/stat, 0 once the process is gone.
char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

// Every word reaches the program as it is: no shell splits, quotes or expands
// them; a first word without "/" is found in PATH.
TEST(ChildProcess, ArgumentsReachTheProgramUnchanged)
{
    temp_dir_t dir;
    const std::vector<std::string> words = {"two words", "", "'quoted'", "$HOME", "a;b", "*"};
    std::vector<std::string> argv = {"printf", "%s\\n"};
    argv.insert(argv.end(), words.begin(), words.end());
    child_process_t child(argv, {.output = dir / "out"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines_of(get_file(dir / "out")), words);
}

// The options' entries replace, add and remove variables; the rest of the
// test's environment stays.
TEST(ChildProcess, EnvironmentEntries)
{
    temp_dir_t dir;
    ::setenv("ZV_CHILD_KEPT", "kept", 1);
    ::setenv("ZV_CHILD_REPLACED", "old", 1);
    ::setenv("ZV_CHILD_REMOVED", "gone", 1);
    child_process_t child({"/usr/bin/env"}, {.env = {"ZV_CHILD_REPLACED=new", "ZV_CHILD_ADDED=a=b", "ZV_CHILD_REMOVED"},
                                             .output = dir / "out"});
    EXPECT_EQ(child.wait(), 0);
    const auto env = lines_of(get_file(dir / "out"));
    const auto has = [&](const std::string& line) { return std::find(env.begin(), env.end(), line) != env.end(); };
    EXPECT_TRUE(has("ZV_CHILD_KEPT=kept"));
    EXPECT_TRUE(has("ZV_CHILD_REPLACED=new"));
    EXPECT_FALSE(has("ZV_CHILD_REPLACED=old"));
    EXPECT_TRUE(has("ZV_CHILD_ADDED=a=b"));
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.rfind("ZV_CHILD_REMOVED", 0) == 0; }),
              0);
    for (const char* name : {"ZV_CHILD_KEPT", "ZV_CHILD_REPLACED", "ZV_CHILD_REMOVED"})
        ::unsetenv(name);
}

// Standard output and error into one file or two; standard input is
// /dev/null, so a program that reads it ends instead of taking the test's.
TEST(ChildProcess, StreamsIntoFiles)
{
    struct row_t {
        const char* name;
        bool separate;
        const char* output;
        const char* errors;
    };
    const row_t rows[] = {
        {"one file", false, "out\nerr\nin:\n", ""},
        {"two files", true, "out\nin:\n", "err\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir_t dir;
        child_options_t options{.output = dir / "out"};
        if (row.separate)
            options.errors = dir / "err";
        child_process_t child({"/bin/sh", "-c", "echo out; echo err >&2; echo in:$(cat)"}, options);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(get_file(dir / "out"), row.output);
        EXPECT_EQ(get_file(dir / "err"), row.errors);
    }
}

// Pipes both ways: lines written reach the program, its lines come back, and
// closing the input ends a program that reads to its end.
TEST(ChildProcess, Pipes)
{
    child_process_t child({"cat"}, {.pipe_input = true, .pipe_output = true});
    ASSERT_TRUE(child.write("first\nsecond\n"));
    EXPECT_EQ(child.read_line(), "first");
    EXPECT_EQ(child.read_line(), "second");
    EXPECT_EQ(child.read_line(20ms), std::nullopt) << "nothing more yet";
    EXPECT_EQ(child.wait(20ms), std::nullopt) << "still reading";
    ASSERT_TRUE(child.write("third"));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.read_line(), std::nullopt) << "a last line without its end is not a line";
}

// The working directory; descriptors of the test, even inheritable ones, stay
// out; a signal the test blocks or ignores is neither in the child.
TEST(ChildProcess, StartsClean)
{
    temp_dir_t dir;
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
    const std::string script = "pwd; [ -e /proc/self/fd/" + std::to_string(inheritable) +
                               " ] && echo leaked; grep -E '^Sig(Blk|Ign)' /proc/self/status";
    child_process_t child({"/bin/sh", "-c", script}, {.directory = dir.path(), .output = dir / "out"});
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    ::close(inheritable);
    EXPECT_EQ(child.wait(), 0);
    const auto lines = lines_of(get_file(dir / "out"));
    ASSERT_EQ(lines.size(), 3u) << get_file(dir / "out");
    EXPECT_EQ(lines[0], dir.path());
    // The masks in hexadecimal, bit n-1 for signal n.
    const auto has = [](const std::string& line, int signal) {
        return (std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) >> (signal - 1)) & 1;
    };
    EXPECT_FALSE(has(lines[1], SIGTERM)) << lines[1];
    EXPECT_FALSE(has(lines[2], SIGUSR1)) << lines[2];
}

// Exit statuses: the code of a normal exit, `signalled` for a signal, and
// for a program that cannot be run, which counts as ended at once.
TEST(ChildProcess, ExitStatuses)
{
    struct row_t {
        std::vector<std::string> argv;
        bool started;
        int status;
    };
    const row_t rows[] = {
        {{"/bin/sh", "-c", "exit 3"}, true, 3},
        {{"/bin/sh", "-c", "kill -KILL $$"}, true, child_process_t::signalled},
        {{"/nonexistent/program"}, false, child_process_t::signalled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argv.back());
        child_process_t child(row.argv);
        EXPECT_EQ(child.started(), row.started);
        EXPECT_EQ(child.wait(), row.status);
        EXPECT_TRUE(child.finished());
    }
}

// A wait for a condition ends when the program has ended without it, not
// after its whole limit.
TEST(ChildProcess, WaitUntilEndsWithTheProgram)
{
    child_process_t child({"/bin/sh", "-c", "exit 5"});
    int polls = 0;
    EXPECT_FALSE(child.wait_until([&] { return ++polls < 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(child.finished());
    EXPECT_EQ(child.wait(0ms), 5);
    EXPECT_TRUE(child.wait_until([] { return true; }, 0ms));
}

// Destroyed, it takes its process group along: what the program started
// goes too. A program that ignores the stop signal is killed after the
// stop limit.
TEST(ChildProcess, StopsItsGroup)
{
    pid_t grandchild = 0;
    {
        child_process_t child({"/bin/sh", "-c", "sleep 600 & echo $!; wait"},
                              {.pipe_output = true, .group = true, .stop_signal = SIGTERM});
        const auto line = child.read_line();
        ASSERT_TRUE(line);
        grandchild = std::stoi(*line);
        ASSERT_NE(process_state(grandchild), 0);
    }
    // Gone, or a zombie its new parent has still to reap (SIGKILL takes a moment).
    EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 0 || process_state(grandchild) == 'Z'; }));

    std::optional<child_process_t> stubborn;
    stubborn.emplace(std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 600"},
                     child_options_t{.pipe_output = true, .stop_signal = SIGTERM, .stop_limit = 50ms});
    ASSERT_EQ(stubborn->read_line(), "ready");
    const pid_t pid = stubborn->pid();
    stubborn.reset();
    EXPECT_EQ(::kill(pid, 0), -1) << "reaped after SIGKILL";
}
