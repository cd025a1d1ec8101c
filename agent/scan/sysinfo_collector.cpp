#include "agent/scan/sysinfo_collector.hpp"

#include "agent/base/utils.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "runtime/process/inherited_fds.hpp"
#include "runtime/text/hex.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qe::scan::sysinfo {

namespace {

namespace fs = boost::filesystem;

fs::file_status status_of(const std::string& path)
{
    boost::system::error_code error;
    const auto st = fs::status(path, error);
    if (error && st.type() != fs::file_not_found)
        throw boost::system::system_error(error, "status");
    return st;
}

int exit_code_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::function<void()> before_digest_for_tests;

}  // namespace

std::string script_path()
{
    const char* path = std::getenv("ZRVCSD_SUPPORT_REPORT_SCRIPT");
    return path ? path : default_script_path;
}

void collector_t::set_before_digest_for_tests(std::function<void()> hook) { before_digest_for_tests = std::move(hook); }

collector_t::collector_t(owner_link_t& owner, std::string script)
    : owner_(owner), script_(std::move(script)), exit_watch_(owner.get_io_context())
{
}

collector_t::~collector_t()
{
    *alive_ = false;
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    boost::system::error_code ignored;
    exit_watch_.close(ignored);
    channel_.reset();
    if (!digest_state_)
        return;
    digest_state_->abandon = true;
    digest_state_->outlet.close();
    if (digest_state_->done)
        join_digest();
    else
        digest_.detach();
}

void collector_t::connect_signals()
{
    auto& server = owner_.get_server_connection();
    server.connect_sysinfo_start_requested([this] { start_collecting(); });
    server.connect_sysinfo_stop_requested([this] { stop_collecting(); });
}

void collector_t::reconfigure()
{
    reports_dir_ = owner_.cache_dir() + "/sysinfo_reports";
    auto st = status_of(reports_dir_);
    if (st.type() == fs::file_not_found) {
        boost::system::error_code error;
        fs::create_directories(reports_dir_, error);
        if (!error)
            fs::permissions(reports_dir_, fs::owner_all, error);
        if (error) {
            cf_log(cf_log_t::Error,
                   "Cannot create reports directory: " + qe::utils::path_quoted(reports_dir_) + ": " + error.message());
            cf_log(cf_log_t::Warning, "Sysinfo collector is disabled");
            enabled_ = false;
            return;
        }
        st = status_of(reports_dir_);
    }
    if (st.type() != fs::directory_file) {
        cf_log(cf_log_t::Error, qe::utils::path_quoted(reports_dir_) + " is not a directory");
        cf_log(cf_log_t::Warning, "Sysinfo collector is disabled");
        enabled_ = false;
        return;
    }
    if ((st.permissions() & (fs::group_all | fs::others_all)) != 0)
        cf_log(cf_log_t::Warning, "Reports directory " + qe::utils::path_quoted(reports_dir_) +
                                      " is accessible to other users than its owner");
    network::proto::sftp::vfs::set_sysinfo_root(reports_dir_);
    enabled_ = true;
}

void collector_t::start_collecting()
{
    if (running_ || !enabled_)
        return;
    running_ = true;
    do_start_collecting();
}

void collector_t::stop_collecting()
{
    // Once the script has ended the run is only waiting for its digest.
    if (!running_ || !enabled_ || pid_ <= 0)
        return;
    running_ = false;
    kill_script();
}

void collector_t::do_start_collecting()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char name[32];
    std::snprintf(name, sizeof(name), "%lld", static_cast<long long>(ms));
    archive_name_ = std::string(name) + ".tgz";

    channel_ = std::make_unique<progress_channel_t>(owner_.get_io_context(), [this](int percent) { on_progress(percent); });
    auto& io = owner_.get_io_context();
    io.notify_fork(boost::asio::io_context::fork_prepare);
    try {
        spawn(reports_dir_ + "/" + archive_name_);
    } catch (const std::exception& e) {
        io.notify_fork(boost::asio::io_context::fork_parent);
        const std::string text = current_exception_text(e);
        channel_.reset();
        running_ = false;
        cf_log(cf_log_t::Error, "Failed to run sysinfo collector: " + text);
        owner_.get_server_connection().send_sysinfo_fail(archive_name_, text);
        return;
    }
    io.notify_fork(boost::asio::io_context::fork_parent);
    wait_for_exit();
    channel_->close_write_end();
    owner_.get_server_connection().send_sysinfo_start(archive_name_);
}

void collector_t::spawn(const std::string& archive_path)
{
    // Everything the child needs is made here: between fork and exec it makes
    // system calls only.
    const std::vector<std::string> environment = make_script_environment();
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(script_.c_str()), const_cast<char*>(archive_path.c_str()), nullptr};

    // The exec failure's errno comes back on this pipe; above 3, so the move
    // of the progress descriptor never hits it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw errno_error("pipe");
    for (int& fd : report)
        if (fd <= progress_fd) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, progress_fd + 1);
            ::close(fd);
            fd = moved;
        }
    if (report[0] < 0 || report[1] < 0) {
        const int error = errno;
        for (int fd : report)
            if (fd >= 0)
                ::close(fd);
        throw errno_error(error, "pipe");
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw errno_error(error, "fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::umask(077);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        channel_->setup_child();
        runtime::mark_cloexec_from(progress_fd + 1);
        ::execve(argv[0], argv, envp.data());
        const int error = errno;
        [[maybe_unused]] auto n = ::write(report[1], &error, sizeof(error));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof(error))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw errno_error(error, "execve failed");
    }
    const int watch = int(::syscall(SYS_pidfd_open, pid, 0));
    if (watch < 0) {
        const int watch_error = errno;
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw errno_error(watch_error, "pidfd_open");
    }
    ::fcntl(watch, F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    exit_watch_.close(ignored);
    exit_watch_.assign(watch);
    pid_ = pid;
    ++generation_;
}

void collector_t::wait_for_exit()
{
    const uint64_t generation = generation_;
    auto alive = alive_;
    exit_watch_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [this, alive, generation](const boost::system::error_code& error) {
                               if (!*alive || error == boost::asio::error::operation_aborted ||
                                   generation != generation_ || pid_ <= 0)
                                   return;
                               int status = 0;
                               pid_t done;
                               while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
                               }
                               const boost::system::error_code wait_error = done < 0 ? errno_code() : error;
                               pid_ = -1;
                               boost::system::error_code ignored;
                               exit_watch_.close(ignored);
                               on_script_exit(generation, exit_code_of(status), wait_error);
                           });
}

void collector_t::on_script_exit(uint64_t generation, int, const boost::system::error_code& error)
{
    if (generation != generation_)
        return;
    const bool owed = channel_ && channel_->enabled() && !channel_->hundred_sent();
    channel_.reset();
    auto& server = owner_.get_server_connection();
    if (!running_) {
        cf_log(cf_log_t::Notice, "Sysinfo collecting stopped by server request");
        server.send_sysinfo_stop(archive_name_);
        return;
    }
    if (error) {
        running_ = false;
        cf_log(cf_log_t::Error, "Sysinfo collector finished with error: " + error.message());
        server.send_sysinfo_fail(archive_name_, error.message());
        return;
    }
    // Still running until the digest is reported.
    // The previous digest has been reported: its thread has ended or is ending.
    join_digest();
    const std::string path = reports_dir_ + "/" + archive_name_;
    const std::string name = archive_name_;
    auto alive = alive_;
    auto state = std::make_shared<digest_t>(owner_.get_io_context());
    digest_state_ = state;
    // The thread holds `state` alone; `this` is used only by the handler it
    // posts, on the io thread, while the collector lives.
    digest_ = std::thread([this, alive, state, path, name, owed, before = before_digest_for_tests] {
        bool ok = true;
        std::string text;
        try {
            if (before)
                before();
            const std::string digest = regular_file_sha256(path, state->abandon);
            text = runtime::to_hex(digest.data(), digest.size(), true);
        } catch (const std::exception& e) {
            ok = false;
            text = current_exception_text(e);
        }
        state->outlet.post([this, alive, name, owed, ok, text] {
            if (*alive)
                on_digest(name, owed, ok, text);
        });
        state->done = true;
    });
}

void collector_t::on_digest(const std::string& name, bool owed, bool ok, const std::string& text)
{
    running_ = false;
    auto& server = owner_.get_server_connection();
    if (!ok) {
        cf_log(cf_log_t::Error, text);
        server.send_sysinfo_fail(name, text);
        return;
    }
    if (owed)
        on_progress(100);
    server.send_sysinfo_ok(name, text);
}

void collector_t::on_progress(int percent)
{
    cf_log(cf_log_t::Debug, [&] { return "Sysinfo progress: " + std::to_string(percent) + "%"; });
    owner_.get_server_connection().send_sysinfo_progress(archive_name_, percent);
}

void collector_t::kill_script()
{
    // The whole group: the script's own children go with it.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
        throw errno_error("terminate error");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            throw errno_error("terminate error");
    }
    pid_ = -1;
    boost::system::error_code ignored;
    exit_watch_.close(ignored);
    on_script_exit(generation_, exit_code_of(status), {});
}

void collector_t::join_digest()
{
    if (digest_.joinable())
        digest_.join();
}

}  // namespace qe::scan::sysinfo
