#include "agent/scheduler/detail/shell_runner.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agent/scheduler/scheduler_links.hpp"

extern char** environ;

namespace scheduler_detail {

namespace {

[[noreturn]] void raise_errno(int error, const char* what)
{
    throw boost::system::system_error(error, boost::system::system_category(), what);
}

class fd_t {
public:
    fd_t() = default;
    explicit fd_t(int fd) : fd_(fd) {}
    ~fd_t() { reset(); }
    fd_t(const fd_t&) = delete;
    fd_t& operator=(const fd_t&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void make_pipe(fd_t& read_end, fd_t& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        raise_errno(errno, "pipe(2) failed");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Everything of the child runs between fork and exec: async-signal-safe calls
// only. All descriptors from 3 on are marked close-on-exec, so that exec
// closes them, the error pipe among them.
[[noreturn]] void exec_child(int null_fd, int out_fd, int error_fd, const char* shell, char* const* argv,
                             char* const* envp)
{
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
        const int error = errno;
        (void)!::write(error_fd, &error, sizeof error);
        ::_exit(127);
    }
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        rlimit limit{};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        for (rlim_t fd = 3; fd < top && fd < 65536; ++fd)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal_number : {SIGPIPE, SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        ::signal(signal_number, SIG_DFL);
    ::execve(shell, argv, envp);
    const int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// The child's output pipe and its exit, watched on the io thread until both
// have ended.
struct child_watch_t : std::enable_shared_from_this<child_watch_t> {
    child_watch_t(boost::asio::io_context& io, int out, int pidfd, pid_t child, exit_handler_t done)
        : output(io, out), exited(io, pidfd), pid(child), handler(std::move(done))
    {
    }

    void drain()
    {
        auto self = shared_from_this();
        output.async_read_some(boost::asio::buffer(buffer), [self](const boost::system::error_code& ec, size_t) {
            if (!ec)
                self->drain();
        });
    }

    void wait_exit()
    {
        auto self = shared_from_this();
        exited.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [self](const boost::system::error_code& ec) { self->reap(ec); });
    }

    void reap(const boost::system::error_code& wait_error)
    {
        if (wait_error == boost::asio::error::operation_aborted)
            return;
        int status = 0;
        pid_t got;
        do
            got = ::waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
        boost::system::error_code ec = wait_error;
        int code = 0;
        if (got < 0)
            ec.assign(errno, boost::system::system_category());
        else if (WIFEXITED(status))
            code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            code = 128 + WTERMSIG(status);
        exited.close();
        handler(ec, code);
    }

    boost::asio::posix::stream_descriptor output;
    boost::asio::posix::stream_descriptor exited;
    pid_t pid;
    exit_handler_t handler;
    std::array<char, 4096> buffer{};
};

}  // namespace

int run_shell(boost::asio::io_context& io, exit_handler_t handler, const std::string& command, const char* shell)
{
    // Prepared before fork: the child allocates nothing.
    std::vector<std::string> kept;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "COM_ZARVO_", 10) != 0)
            kept.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : kept)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = "sh", arg1 = "-c", arg2 = command;
    char* const argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    fd_t null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd.get() < 0)
        raise_errno(errno, "open(/dev/null) failed");
    fd_t out_read, out_write, error_read, error_write;
    make_pipe(out_read, out_write);
    make_pipe(error_read, error_write);

    const pid_t pid = ::fork();
    if (pid < 0)
        raise_errno(errno, "fork() failed");
    if (pid == 0)
        exec_child(null_fd.get(), out_write.get(), error_write.get(), shell, argv, envp.data());

    out_write.reset();
    error_write.reset();
    null_fd.reset();
    int exec_error = 0;
    ssize_t got;
    do
        got = ::read(error_read.get(), &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        raise_errno(exec_error, "execve failed");
    }
    fd_t pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        raise_errno(error, "pidfd_open failed");
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    auto watch = std::make_shared<child_watch_t>(io, out_read.release(), pidfd.release(), pid, std::move(handler));
    watch->drain();
    watch->wait_exit();
    return pid;
}

}  // namespace scheduler_detail

int scheduler_owner_t::async_system(boost::asio::io_context& io, exit_handler_t handler, const std::string& command)
{
    return scheduler_detail::run_shell(io, std::move(handler), command);
}
