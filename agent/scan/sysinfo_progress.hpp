#pragma once
// The progress pipe of one support-report run: the script gets its write end
// as descriptor 3 (named by COM_ZARVO_PROGRESS_FD) and writes percentages,
// one per line; the agent reads them on the io thread, accepts whole numbers
// 0 to 100 and forwards at most one value per 5-second window, the latest one
// of the window.
//
// Everything but `setup_child` runs on the io thread; `setup_child` runs in
// the forked child before exec and makes only async-signal-safe calls.

#include "network/timers/steady.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qe::scan::sysinfo {

inline constexpr int progress_fd = 3;
// A line (with its "\n") longer than this is invalid as a whole, up to its
// "\n"; the reader never holds more.
inline constexpr std::size_t progress_line_limit = 64;
// After an invalid line is logged, further ones are only counted, and a count
// is logged at most once per this many ticks (one second).
inline constexpr int64_t invalid_report_ticks = 100000000;

class progress_channel_t {
public:
    progress_channel_t(boost::asio::io_context& io, std::function<void(int)> on_progress,
                       int64_t window_ticks = 5 * int64_t(100000000));
    ~progress_channel_t();
    progress_channel_t(const progress_channel_t&) = delete;
    progress_channel_t& operator=(const progress_channel_t&) = delete;

    // In the child: the write end (or /dev/null when the pipe failed) becomes
    // descriptor 3, kept open across exec; the read end is closed.
    void setup_child() const noexcept;
    // In the agent after the spawn: drops its copy of the write end, so the
    // end of input comes when the script's side is closed, and starts reading.
    // A failing close throws a system error "close".
    void close_write_end();

    bool enabled() const { return enabled_; }
    bool hundred_sent() const { return hundred_sent_; }

private:
    struct state_t;

    void open_pipe();
    void start_read();
    void on_read(const boost::system::error_code& error, std::size_t n);
    void on_invalid(const std::string& line, std::size_t used);  // drops `used` bytes of the buffer
    void report_invalid(const std::string& line);
    void on_invalid_timer();
    void log_dropped();
    void forward(int value);
    // Waits `ticks` on `timer`, then calls `on_end`; a cancelled wait calls nothing.
    void arm(network::timers::steady& timer, int64_t ticks, void (progress_channel_t::*on_end)());
    void on_timer();

    std::function<void(int)> on_progress_;
    boost::asio::posix::stream_descriptor read_end_;
    int write_fd_ = -1;
    int null_fd_ = -1;
    bool enabled_ = false;
    // Shared with the pending read, which may still write to it after the
    // channel is gone.
    std::shared_ptr<std::string> buffer_ = std::make_shared<std::string>();
    network::timers::sh_steady timer_;
    int64_t window_ticks_;
    bool has_pending_ = false;
    int pending_ = 0;
    bool ready_ = true;
    bool hundred_sent_ = false;
    // Inside a line longer than the limit: bytes up to its "\n" are dropped.
    bool discarding_ = false;
    // Invalid lines: the first one is logged, later ones counted while the
    // report timer runs.
    network::timers::sh_steady invalid_timer_;
    bool invalid_window_ = false;
    uint64_t dropped_ = 0;
    // Shared with the pending completions, which find it cleared once the
    // channel is gone and then touch nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The agent's environment with COM_ZARVO_PROGRESS_FD set to "3", and without
// the variables of the configuration-daemon link, as "NAME=value" texts.
std::vector<std::string> make_script_environment();

}  // namespace qe::scan::sysinfo
