#pragma once
// The system-report collector: on the server's order runs the support-report
// script, which writes one archive into the reports directory (the root of
// the SFTP view "SYSINFO"), relays its progress and reports the end of the
// run, with the archive's SHA-256, as SYSINFORC.
//
// The script runs in a process group of its own with descriptors 0, 1 and 2
// of the agent, the progress pipe on 3 and nothing else, under umask 077; a
// stop kills the whole group. Each run has a generation, so the end of a
// stopped run never ends the next one. The digest, of a regular file only, is
// computed on a thread of its own; the run counts as running until it is
// reported, so reports of two runs never interleave. Destruction abandons a
// digest under way rather than waiting for it: the thread stops at its next
// block, and one held in a read is left to end on its own, posting nothing.

#include "agent/base/worker_outlet.hpp"
#include "agent/scan/sysinfo_links.hpp"
#include "agent/scan/sysinfo_progress.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qe::scan::sysinfo {

inline constexpr const char* default_script_path = "/usr/local/libexec/zarvo/bin/support-report.sh";

// The support-report script: ZRVCSD_SUPPORT_REPORT_SCRIPT, else the product's.
std::string script_path();

class collector_t {
public:
    explicit collector_t(owner_link_t& owner, std::string script = default_script_path);
    ~collector_t();
    collector_t(const collector_t&) = delete;
    collector_t& operator=(const collector_t&) = delete;

    void connect_signals();
    // Finds or makes the reports directory; throws only when its status
    // cannot be queried.
    void reconfigure();

    void start_collecting();
    void stop_collecting();

    bool enabled() const { return enabled_; }
    bool running() const { return running_; }
    const std::string& reports_dir() const { return reports_dir_; }
    pid_t script_pid() const { return pid_; }

    // Tests only: the digest threads started from now on call `hook` first
    // (a test blocks it to hold a digest in the kernel).
    static void set_before_digest_for_tests(std::function<void()> hook);

private:
    void do_start_collecting();
    // Forks and execs the script; throws with the failed step's text.
    void spawn(const std::string& archive_path);
    void wait_for_exit();
    void on_script_exit(uint64_t generation, int status, const boost::system::error_code& error);
    void on_digest(const std::string& name, bool owed, bool ok, const std::string& text);
    void on_progress(int percent);
    void kill_script();
    void join_digest();

    owner_link_t& owner_;
    const std::string script_;
    pid_t pid_ = -1;
    boost::asio::posix::stream_descriptor exit_watch_;
    uint64_t generation_ = 0;
    bool running_ = false;
    bool enabled_ = false;
    std::string reports_dir_;
    std::string archive_name_;
    std::unique_ptr<progress_channel_t> channel_;
    // What the digest thread shares with the collector.
    struct digest_t {
        explicit digest_t(boost::asio::io_context& io) : outlet(io) {}
        worker_outlet_t outlet;
        std::atomic<bool> abandon{false};
        std::atomic<bool> done{false};
    };

    std::thread digest_;
    std::shared_ptr<digest_t> digest_state_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qe::scan::sysinfo
