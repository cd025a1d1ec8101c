#pragma once
// Child processes of tests. child_process_t starts a program by argument
// vector (the peers: the Python server and scanning service, dnsmasq,
// openssl s_server, sftp-server, ...) and ends it when it goes; run_child runs
// one test of the current test executable in a fresh child, for cases that
// need process-wide state (switches, start-up) built anew; run_forked runs a
// function in a forked child, optionally unprivileged.
//
//   child_process_t peer({"/usr/bin/python3", script, "--port-file", dir / "port"}, {.output = dir / "trace"});
//   ASSERT_TRUE(peer.wait_until([&] { return !get_file(dir / "port").empty(); }));
//
//   CHILD_TEST(Startup, Probe) { ...runs only inside the child... }
//   EXPECT_EQ(run_child("Startup.Probe", {"ZRVCSD_CPUs=1"}).status, 0);

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

struct child_options_t {
    // "NAME=value" entries that replace or extend the test's environment; a
    // bare "NAME" removes it.
    std::vector<std::string> env{};
    // Where it starts ("": the test's working directory).
    std::string directory{};
    // The file that gets its standard output, and its standard error unless
    // `errors` names another ("": the test's own streams).
    std::string output{};
    std::string errors{};
    // Standard input from a pipe the test writes (else /dev/null), standard
    // output into a pipe the test reads (instead of `output`).
    bool pipe_input = false;
    bool pipe_output = false;
    // A process group of its own: signals reach it and whatever it started.
    bool group = false;
    // What ends it when it goes; SIGKILL follows when that has not within
    // stop_limit.
    int stop_signal = SIGKILL;
    std::chrono::milliseconds stop_limit = std::chrono::seconds(10);
};

// A program started by argument vector (a first word without "/" is looked
// up in PATH), with default signal dispositions, no blocked signal and no
// descriptor beyond 0, 1 and 2. Owned by the test's thread; ended (its group
// with `group`) and reaped when destroyed.
class child_process_t {
public:
    // The exit status of a child that did not exit normally.
    static constexpr int signalled = -1;

    explicit child_process_t(const std::vector<std::string>& argv, const child_options_t& options = {})
        : options_(options)
    {
        start(argv);
    }
    ~child_process_t() { stop(); }
    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    // Whether the program was started (false when it could not be run).
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Whether it has ended (then reaped, its status kept).
    bool finished()
    {
        if (!status_ && pid_ > 0)
            reap(WNOHANG);
        return status_.has_value() || pid_ <= 0;
    }
    // Its exit status once ended (`signalled` when a signal ended it); nullopt
    // while it runs after `limit` of real time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        wait_until([] { return false; }, limit);
        if (pid_ <= 0 && !status_)
            return signalled;
        return status_;
    }
    // Waits until `condition` holds, polling it every few milliseconds; false
    // when it still does not once the program has ended or after `limit`.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (condition())
                return true;
            if (finished())
                return condition();
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0))
                return false;
            const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5));
            sleep_on_end(std::chrono::duration_cast<std::chrono::milliseconds>(step).count() + 1);
        }
    }

    // Sends `signal` to it (its group with `group`) while it runs.
    void kill(int signal)
    {
        if (pid_ > 0 && !finished())
            ::kill(options_.group ? -pid_ : pid_, signal);
    }
    // Closes the pipes, sends the stop signal, waits up to the stop limit, then
    // kills and reaps it (and kills the rest of its group).
    void stop()
    {
        close_input();
        if (output_ >= 0)
            ::close(output_);
        output_ = -1;
        if (pid_ <= 0)
            return;
        if (!finished()) {
            kill(options_.stop_signal);
            if (!wait(options_.stop_limit)) {
                ::kill(pid_, SIGKILL);
                reap(0);
            }
        }
        // What it started in its group goes with it, once.
        if (options_.group && !group_ended_)
            ::kill(-pid_, SIGKILL);
        group_ended_ = true;
    }

    // The test's end of the input pipe, -1 once closed.
    int input() const { return input_; }
    bool write(const std::string& text)
    {
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(input_, text.data() + at, text.size() - at);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    void close_input()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    // The test's end of the output pipe.
    int output() const { return output_; }
    // The next line of the output pipe without its "\n"; nullopt at its end or
    // after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    void start(const std::vector<std::string>& argv)
    {
        if (argv.empty())
            return;
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if ((options_.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) || (options_.pipe_output && ::pipe2(out, O_CLOEXEC) != 0))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options_.pipe_input)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (options_.pipe_output)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else if (!options_.output.empty())
            posix_spawn_file_actions_addopen(&actions, 1, options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!options_.errors.empty())
            posix_spawn_file_actions_addopen(&actions, 2, options_.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else if (!options_.output.empty())
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!options_.directory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options_.directory.c_str());
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options_.group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        posix_spawnattr_setflags(&attributes, flags);

        std::vector<std::string> args = argv;
        std::vector<char*> arg_pointers;
        for (auto& a : args)
            arg_pointers.push_back(a.data());
        arg_pointers.push_back(nullptr);
        std::vector<std::string> env = environment();
        std::vector<char*> env_pointers;
        for (auto& e : env)
            env_pointers.push_back(e.data());
        env_pointers.push_back(nullptr);

        pid_t pid = -1;
        const auto spawn = argv[0].find('/') == std::string::npos ? posix_spawnp : posix_spawn;
        if (spawn(&pid, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env_pointers.data()) == 0)
            pid_ = pid;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1]})
            if (fd >= 0)
                ::close(fd);
        input_ = in[1];
        output_ = out[0];
        if (pid_ > 0)
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    // The test's environment with the options' entries put in.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        for (const auto& entry : options_.env) {
            const auto equals = entry.find('=');
            const std::string name = entry.substr(0, equals) + "=";
            std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
            if (equals != std::string::npos)
                env.push_back(entry);
        }
        return env;
    }

    // Sleeps up to `ms`, waking when the program ends.
    void sleep_on_end(long ms)
    {
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(ms));
        } else {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
        }
    }

    void reap(int flags)
    {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, flags);
        if (got == 0)
            return;
        // ECHILD: reaped elsewhere (SIGCHLD ignored), its status unknown.
        status_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : signalled;
        if (pidfd_ >= 0)
            ::close(pidfd_);
        pidfd_ = -1;
    }

    child_options_t options_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    bool group_ended_ = false;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

struct child_result_t {
    int status = -1;     // exit status, -1 when it did not exit normally
    std::string errors;  // what the child wrote to standard error
};

inline child_result_t run_child(const std::string& test, const std::vector<std::string>& env)
{
    temp_dir_t dir;
    child_options_t options{.env = env, .errors = dir / "errors"};
    options.env.insert(options.env.begin(), "ZV_CHILD_TEST=" + test);
    child_result_t result;
    {
        child_process_t child({"/proc/self/exe", "--gtest_filter=" + test}, options);
        if (!child.started())
            return result;
        result.status = child.wait(std::chrono::hours(1)).value_or(-1);
    }
    result.errors = get_file(dir / "errors");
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
