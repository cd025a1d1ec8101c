#include "agent/scan/sysinfo_progress.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace qe::scan::sysinfo {

namespace {

// A descriptor of its own above 3, so moving another onto 3 never hits it.
int above_progress_fd(int fd)
{
    if (fd > progress_fd)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, progress_fd + 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// The value of a progress text, or -1.
int progress_value(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return -1;
    const char* first = text.data();
    const char* last = first + text.size();
    const bool negative = *first == '-';
    if (*first == '+' || negative)
        ++first;
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last)
        return -1;
    if (negative)
        value = -value;
    return value >= 0 && value <= 100 ? value : -1;
}

}  // namespace

progress_channel_t::progress_channel_t(boost::asio::io_context& io, std::function<void(int)> on_progress,
                                       int64_t window_ticks)
    : on_progress_(std::move(on_progress)), read_end_(io), timer_(network::timers::make_steady(io.get_executor())),
      window_ticks_(window_ticks), invalid_timer_(network::timers::make_steady(io.get_executor()))
{
    buffer_->reserve(128);
    open_pipe();
}

progress_channel_t::~progress_channel_t()
{
    *alive_ = false;
    timer_->cancel();
    invalid_timer_->cancel();
    log_dropped();
    boost::system::error_code ignored;
    read_end_.close(ignored);
    if (write_fd_ >= 0)
        ::close(write_fd_);
    if (null_fd_ >= 0)
        ::close(null_fd_);
}

void progress_channel_t::open_pipe()
{
    int ends[2] = {-1, -1};
    try {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw errno_error("pipe");
        ends[0] = above_progress_fd(ends[0]);
        ends[1] = above_progress_fd(ends[1]);
        if (ends[0] < 0 || ends[1] < 0)
            throw errno_error("pipe");
        boost::system::error_code error;
        read_end_.assign(ends[0], error);
        if (error)
            throw boost::system::system_error(error, "assign");
        ends[0] = -1;
        write_fd_ = ends[1];
        ends[1] = -1;
        enabled_ = true;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, current_exception_text(e));
        cf_log(cf_log_t::Warning, "Sending progress while collecting sysinfo is disabled");
        enabled_ = false;
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
        // Descriptor 3 of the script is then /dev/null, never one of the agent's.
        null_fd_ = above_progress_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    }
}

void progress_channel_t::setup_child() const noexcept
{
    const int source = enabled_ ? write_fd_ : null_fd_;
    if (source < 0)
        return;
    // dup2 leaves the copy without close-on-exec; every other descriptor of
    // ours keeps it and goes with the exec.
    if (::dup2(source, progress_fd) < 0) {
        static const char text[] = "dup2 failed: errno ";
        char number[16];
        int at = sizeof(number);
        number[--at] = '\n';
        for (int e = errno; at > 0;) {
            number[--at] = char('0' + e % 10);
            e /= 10;
            if (e == 0)
                break;
        }
        [[maybe_unused]] auto a = ::write(2, text, sizeof(text) - 1);
        [[maybe_unused]] auto b = ::write(2, number + at, sizeof(number) - at);
    }
}

void progress_channel_t::close_write_end()
{
    if (write_fd_ >= 0) {
        const int fd = write_fd_;
        write_fd_ = -1;
        if (::close(fd) != 0)
            throw errno_error("close");
    }
    if (enabled_)
        start_read();
}

void progress_channel_t::start_read()
{
    auto alive = alive_;
    auto buffer = buffer_;
    boost::asio::async_read_until(read_end_, boost::asio::dynamic_buffer(*buffer, progress_line_limit), "\n",
                                  [this, alive, buffer](const boost::system::error_code& error, std::size_t n) {
                                      if (*alive)
                                          on_read(error, n);
                                  });
}

void progress_channel_t::on_read(const boost::system::error_code& error, std::size_t n)
{
    if (error == boost::asio::error::operation_aborted || error == boost::asio::error::eof)
        return;
    if (error == boost::asio::error::not_found) {
        // Longer than any valid line: invalid as a whole, so what follows up
        // to its line feed is no line of its own.
        if (discarding_) {
            buffer_->clear();
            start_read();
            return;
        }
        discarding_ = true;
        on_invalid(*buffer_, buffer_->size());
        return;
    }
    if (error)
        throw boost::system::system_error(error, "sysinfo progress async_read");
    if (discarding_) {
        discarding_ = false;
        buffer_->erase(0, n);
        start_read();
        return;
    }
    const std::string line = buffer_->substr(0, n);
    const int value = progress_value(line.substr(0, line.size() - 1));
    if (value < 0) {
        on_invalid(line, n);
        return;
    }
    if (ready_) {
        ready_ = false;
        forward(value);
        arm(*timer_, window_ticks_, &progress_channel_t::on_timer);
    } else {
        pending_ = value;
        has_pending_ = true;
    }
    // A read may bring more than the line: the rest stays for the next one.
    buffer_->erase(0, n);
    start_read();
}

void progress_channel_t::on_invalid(const std::string& line, std::size_t used)
{
    report_invalid(line);
    buffer_->erase(0, used);
    start_read();
}

void progress_channel_t::report_invalid(const std::string& line)
{
    if (invalid_window_) {
        ++dropped_;
        return;
    }
    cf_log(cf_log_t::Error, "Sysinfo invalid progress received: " + line);
    invalid_window_ = true;
    arm(*invalid_timer_, invalid_report_ticks, &progress_channel_t::on_invalid_timer);
}

void progress_channel_t::on_invalid_timer()
{
    if (dropped_ == 0) {
        invalid_window_ = false;
        return;
    }
    log_dropped();
    arm(*invalid_timer_, invalid_report_ticks, &progress_channel_t::on_invalid_timer);
}

void progress_channel_t::log_dropped()
{
    if (dropped_ == 0)
        return;
    cf_log(cf_log_t::Error, std::to_string(dropped_) + " invalid progress lines dropped");
    dropped_ = 0;
}

void progress_channel_t::forward(int value)
{
    if (value == 100)
        hundred_sent_ = true;
    if (on_progress_)
        on_progress_(value);
}

void progress_channel_t::arm(network::timers::steady& timer, int64_t ticks, void (progress_channel_t::*on_end)())
{
    auto alive = alive_;
    timer.expires_after(ticks);
    timer.async_wait([this, alive, on_end](const boost::system::error_code& error) {
        if (!*alive || error == boost::asio::error::operation_aborted)
            return;
        if (error)
            throw boost::system::system_error(error, "sysinfo progress timer");
        (this->*on_end)();
    });
}

void progress_channel_t::on_timer()
{
    if (has_pending_) {
        has_pending_ = false;
        forward(pending_);
        arm(*timer_, window_ticks_, &progress_channel_t::on_timer);
    } else {
        ready_ = true;
    }
}

std::vector<std::string> make_script_environment()
{
    static const std::string variable = "COM_ZARVO_PROGRESS_FD=";
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name == "COM_ZARVO_PROGRESS_FD" || name == "COM_ZARVO_MONITOR" || name == "COM_ZARVO_ADD_LOG_PIPE")
            continue;
        out.push_back(text);
    }
    char number[16];
    std::snprintf(number, sizeof(number), "%d", progress_fd);
    out.push_back(variable + number);
    return out;
}

}  // namespace qe::scan::sysinfo
