#pragma once
// Child processes of tests: one test of the current test executable run in a
// fresh child, for cases that need process-wide state (switches, start-up)
// built anew; a function run in a forked child, optionally unprivileged.
//
//   CHILD_TEST(Startup, Probe) { ...runs only inside the child... }
//   EXPECT_EQ(run_child("Startup.Probe", {"ZRVCSD_CPUs=1"}).status, 0);

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct child_result_t {
    int status = -1;     // exit status, -1 when it did not exit normally
    std::string errors;  // what the child wrote to standard error
};

inline child_result_t run_child(const std::string& test, const std::vector<std::string>& env)
{
    child_result_t result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        setenv("ZV_CHILD_TEST", test.c_str(), 1);
        for (const auto& assignment : env)
            putenv(const_cast<char*>(assignment.c_str()));
        const std::string filter = "--gtest_filter=" + test;
        execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        result.errors.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs `body` in a forked child and returns the child's exit status (-1 when
// it did not exit normally). With `unprivileged`, a child of root first drops
// to the user nobody, so that permission checks apply to it (status 3 when it
// cannot).
inline int run_forked(const std::function<int()>& body, bool unprivileged = false)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unprivileged && getuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool in_child(const char* test)
{
    const char* name = std::getenv("ZV_CHILD_TEST");
    return name && std::string(name) == test;
}

// A test body that runs only in the child started by run_child.
#define CHILD_TEST(suite, name)                                  \
    static void suite##_##name##_body();                         \
    TEST(suite, name)                                            \
    {                                                            \
        if (!in_child(#suite "." #name))                         \
            GTEST_SKIP() << "runs in a child process";           \
        suite##_##name##_body();                                 \
    }                                                            \
    static void suite##_##name##_body()
